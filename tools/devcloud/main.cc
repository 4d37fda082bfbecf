// orvix-devcloud: serves the cloud side of the agent on the loopback address until SIGINT or
// SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/flags.h"
#include "devcloud.h"
#include "log/logger.h"

namespace {

constexpr char kUsage[] =
    R"(Usage: orvix-devcloud -access-token <token> [options]

A local stand-in for the cloud services the Orvix client talks to, for tests, benchmarks and
demos. It serves gRPC (registration, the configuration stream, and the mailbox and Sluice
services, which check the bearer ID token and answer Unimplemented) and an HTTP control API, both on 127.0.0.1 only, prints
one line when ready:

  orvix-devcloud listening grpc=127.0.0.1:PORT control=127.0.0.1:PORT[ ca=FILE]

and runs until SIGINT or SIGTERM.

Control API:
  GET  /healthz             "ok"
  GET  /calls[?method=M]    the calls received so far, as a JSON array
  POST /fault               {"method": "/pkg.Service/Method" or "Method",
                             "code": "Unavailable", "count": 2}
                            the next <count> calls of the method fail with <code>
  GET  /configuration       the configuration revisions held, as a JSON array
  POST /configuration       one new revision, YAML or JSON, in the shape of one item of
                            the -scenario file; it must be newer than the newest held

Scenario file (-scenario): a YAML list of revisions, each setting records:
  - revision: 1                  # greater than 0 and than the revision before
    hash: rev-1
    records:
      - component: quorvane.orvixclient   # plugin id; instance: optional instance id
        key: autoUpdateEnabled
        type: updateConfig
        message: quorvane.orvix.configurationservice.contract.internal.messages.AutoUpdate
        payload-json: {enabled: true}     # or payload-text: raw bytes (no message)
A request at revision 0, at an unknown revision or older than the oldest gets every record of
the newest revision (a later record replaces one with the same component, instance and key)
with the full header; at an older held revision, the records set after it; at the newest,
none. An error in the file stops start-up with exit code 2.

Options:
)";

int Run(const std::vector<std::string>& args) {
  using orvix::devcloud::Options;
  Options opts;
  std::string lifetime;
  std::string scenario;
  orvix::cli::FlagSet flags("orvix-devcloud");
  flags.StringVar(&opts.listen, "listen", opts.listen, "gRPC address (host must be 127.0.0.1)");
  flags.StringVar(&opts.control, "control", opts.control,
                  "HTTP control API address (host must be 127.0.0.1)");
  flags.StringVar(&opts.record, "record", "", "Append every call to this file as JSON lines");
  flags.StringVar(&opts.access_token, "access-token", "",
                  "The access token registration accepts (required)");
  flags.StringVar(&lifetime, "token-lifetime", "1h", "Lifetime of the ID tokens issued");
  flags.BoolVar(&opts.tls, "tls", false,
                "Serve gRPC over TLS with a CA made at start (clients trust it through "
                "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH)");
  flags.StringVar(
      &opts.ca_file, "ca-file", "",
      "Where -tls writes the CA certificate (default: ca.pem next to the -record file)");
  flags.StringVar(&scenario, "scenario", "",
                  "YAML file of the configuration revisions to serve (default: none)");
  flags.SetUsage([&flags](std::ostream& out) {
    out << kUsage;
    flags.PrintDefaults(out);
  });
  if (auto s = flags.Parse(args); !s) {
    return s.error().Is(orvix::cli::ErrHelp()) ? 0 : 2;
  }
  if (flags.NArg() != 0) {
    std::cerr << "orvix-devcloud: unexpected argument " << flags.Arg(0) << "\n";
    return 2;
  }
  if (opts.access_token.empty()) {
    std::cerr << "orvix-devcloud: -access-token is required\n";
    return 2;
  }
  auto parsed = orvix::base::ParseDuration(lifetime);
  if (!parsed || *parsed < std::chrono::seconds(1)) {
    std::cerr << "orvix-devcloud: invalid -token-lifetime " << lifetime << "\n";
    return 2;
  }
  opts.token_lifetime = std::chrono::duration_cast<std::chrono::seconds>(*parsed);
  if (opts.tls && opts.ca_file.empty()) {
    if (opts.record.empty()) {
      std::cerr << "orvix-devcloud: -tls needs -ca-file or -record\n";
      return 2;
    }
    opts.ca_file = (std::filesystem::path(opts.record).parent_path() / "ca.pem").string();
  }

  if (!scenario.empty()) {
    auto revisions = orvix::devcloud::LoadScenarioFile(scenario);
    if (!revisions) {
      std::cerr << "orvix-devcloud: invalid scenario: " << revisions.error().Text() << "\n";
      return 2;
    }
    opts.scenario = std::move(revisions).value();
  }

  // Every thread started from here on inherits the blocked signals; this one waits for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  orvix::devcloud::DevCloud cloud(opts);
  if (auto s = cloud.Start(); !s) {
    std::cerr << "orvix-devcloud: " << s.error().Text() << "\n";
    return 1;
  }
  std::string tls_note = opts.tls ? " ca=" + opts.ca_file : "";
  std::printf("orvix-devcloud listening grpc=127.0.0.1:%d control=127.0.0.1:%d%s\n",
              cloud.grpc_port(), cloud.control_port(), tls_note.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  orvix::log::Logger()->WithField("signal", sig).Info("Stopping");
  cloud.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(std::vector<std::string>(argv + 1, argv + argc)); }
