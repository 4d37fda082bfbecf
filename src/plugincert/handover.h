// The certificate hand-over: at every start of a plugin instance the agent writes the
// instance's certificate, its key and the authority's certificate to the child's standard input
// as one JSON line, and keeps that input open for the life of the process (a plugin may take
// end of file on it as the sign that the agent is gone).
//
//   {"CaPublic":"-----BEGIN CERTIFICATE-----\n...","ClientPublic":"...","ClientPrivate":"..."}
//
// Agent side: CertificateHandOver. Plugin side: ReadCertificateData.
#ifndef ORVIX_PLUGINCERT_HANDOVER_H_
#define ORVIX_PLUGINCERT_HANDOVER_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/status.h"
#include "core/fd.h"
#include "plugincert/certificates.h"

namespace orvix::plugincert {

// How long the hand-over may take, on both sides.
inline constexpr base::Duration kHandOverTimeout = std::chrono::seconds(57);
// The longest hand-over line a plugin accepts.
inline constexpr size_t kMaxHandOverBytes = 1 << 20;

// One JSON object with the keys "CaPublic", "ClientPublic" and "ClientPrivate" in this order,
// followed by a line break.
std::string EncodeCertificateData(const CertificateData& data);
// The object of EncodeCertificateData (the line break optional); missing keys are empty texts.
// Fails with "invalid certificate hand-over: %v".
base::Result<CertificateData> DecodeCertificateData(std::string_view text);

// The agent's side for one start of one plugin instance. It owns the write end of the child's
// standard-input pipe, which stays open until Close or destruction: keep it with the process.
class CertificateHandOver {
 public:
  using Issuer = std::function<base::Result<CertificateData>(std::string_view plugin_id,
                                                             std::string_view instance_id)>;

  // Without an issuer: GeneratePluginCertificate from the process's authority.
  CertificateHandOver(std::string plugin_id, std::string instance_id, core::UniqueFd child_stdin,
                      Issuer issuer = nullptr, base::Duration timeout = kHandOverTimeout);
  CertificateHandOver(const CertificateHandOver&) = delete;
  CertificateHandOver& operator=(const CertificateHandOver&) = delete;

  // Issues the instance's certificate and writes the JSON line, on the calling thread, for at
  // most the timeout on ctx's clock. A write completes once the line fits into the pipe, read or
  // not. Failures (logged with "plugin_id" and "instance_id"): the issuer's error ("Failed to
  // generate plugin's TLS certificate"), the write's error, EPIPE when the child closed its
  // input ("Failed to pass certificates to the plugin"); on the timeout the input is closed and
  // the result is "timeout for passing certificates expired"; when ctx ends first, the input is
  // closed and ctx's error returned. Success logs "Certificates were received by the plugin".
  base::Status Start(const base::Context& ctx);

  // Closes the child's standard input; the child reads end of file.
  void Close() { stdin_.Reset(); }
  bool open() const { return stdin_.valid(); }

 private:
  std::string plugin_id_;
  std::string instance_id_;
  core::UniqueFd stdin_;
  Issuer issuer_;
  base::Duration timeout_;
};

// The plugin's side: reads the hand-over line from `fd` (its standard input) until the line
// break, waiting at most until ctx ends (give it a kHandOverTimeout deadline). Fails with
// "timeout waiting for certificates on standard input" (ctx ended),
// "standard input closed before the certificates arrived", "certificate hand-over longer than
// 1048576 bytes", the read error, or DecodeCertificateData's error. Bytes after the line break
// are not expected and are dropped.
base::Result<CertificateData> ReadCertificateData(const base::Context& ctx, int fd);

}  // namespace orvix::plugincert

#endif  // ORVIX_PLUGINCERT_HANDOVER_H_
