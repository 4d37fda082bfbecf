// The Sluice proxy stamps each outgoing message with its identifiers, uploads it through the
// client and tracks whether the last upload succeeded.
#ifndef ORVIX_SLUICE_PROXY_H_
#define ORVIX_SLUICE_PROXY_H_

#include <memory>

#include "base/context.h"
#include "sluice/client.h"
#include "sluice/numbers.h"

namespace orvix::sluice {

// What the proxy needs of the client.
class SluiceClient {
 public:
  virtual ~SluiceClient() = default;
  virtual bool IsConnected() const = 0;
  virtual void SetConnected(bool on) = 0;
  virtual base::Status SendMessage(const base::Context& ctx, const vellum::VellumMessage& msg) = 0;
  virtual base::Status SendFile(const base::Context& ctx, const vellum::VellumMessage& msg) = 0;
  virtual base::Status ResendKept(const base::Context& ctx) = 0;
};

// The upload client behind the proxy's narrow interface.
std::shared_ptr<SluiceClient> AsSluiceClient(std::shared_ptr<Client> client);

class Proxy {
 public:
  virtual ~Proxy() = default;
  virtual bool HasConnectivity() const = 0;
  virtual base::Status Send(const base::Context& ctx, vellum::VellumMessage msg) = 0;
  // Starts sending the kept uploads of file uploads cut short, on a task of the proxy's own, and
  // returns at once. The agent calls it when it starts and when connectivity returns; a call
  // while a pass runs makes one more pass after it.
  virtual void ResendKept() = 0;
  // Ends the uploads and waits for the re-send task.
  virtual void Stop() = 0;
};

// Uploads end when the caller's context ends or the proxy is stopped.
std::unique_ptr<Proxy> NewSluiceProxyWithCtx(const base::Context& ctx,
                                             std::shared_ptr<SluiceClient> client,
                                             base::Clock& clock = base::SystemClock());

}  // namespace orvix::sluice

#endif  // ORVIX_SLUICE_PROXY_H_
