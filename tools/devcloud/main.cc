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
#include "tuf_publish.h"

namespace {

// Printed by the usage callback in Run before the flag set's own defaults, so its last line
// "Options:" heads the list that PrintDefaults writes. The ready line it describes has the same
// format as the printf at the end of Run, so the two must change together.
constexpr char kUsage[] =
    R"(Usage: orvix-devcloud -access-token <token> [options]

A local stand-in for the cloud services the Orvix client talks to, for tests, benchmarks and
demos. It serves gRPC (registration, the configuration stream, the mailbox, the Sluice
collector and the OTLP ingestion endpoint) and an HTTP control API, both on 127.0.0.1 only,
prints one line when ready:

  orvix-devcloud listening grpc=127.0.0.1:PORT control=127.0.0.1:PORT[ ca=FILE][ metadata=127.0.0.1:PORT][ tuf=URL]

and runs until SIGINT or SIGTERM.

Control API:
  GET  /healthz             "ok"
  GET  /calls[?method=M]    the calls received so far, as a JSON array (M: full path or bare
                            method name)
  POST /fault               {"method": "/pkg.Service/Method" or "Method",
                             "code": "Unavailable", "count": 2}
                            the next <count> calls of the method fail with <code>;
                            "for_ms": N instead of "count" fails every call of the method
                            for the next N ms (an outage);
                            "codes": ["Unavailable", "Unauthenticated"] arms one fault per
                            code, used in that order; "delay_ms": 500 answers each call late;
                            "omit_headers": ["qv-orvixclient-plugin-config-revision"] leaves
                            response headers out (with no code, the call is served);
                            "drop_after_bytes": N (SendMessage only, no code) keeps the first
                            N bytes of the call's data, then fails it with Unavailable
                            "injected stream drop", as a broken connection would
                            mailbox polls (GetMessagesForPlugin) also take
                            "drop_after_chunks": N (break the stream after N chunks) and
                            "ignore_ack": true (serve without applying the poll's
                            acknowledgements); a code fails the poll before its
                            acknowledgements are applied, so they are lost; with
                            "plugin": P only the polls of plugin P take the fault;
                            "retry_after_ms": N (with a code) adds a google.rpc.RetryInfo
                            asking the caller to wait N ms; OTLP calls ("Export" for all
                            three signals, or one service's full path) also take
                            "partial_success": {"rejected": N, "error_message": "..."}
                            (no code): the request is kept, the answer says N items were
                            rejected
  POST /mailbox             one message for the host: {"plugin": "quorvane.orvixclient",
                            "instance": "", "content_type": "collect-logs", "headers":
                            {name: value}, "message": "<protobuf type>", "payload-json":
                            {...} or "payload-text": "...", "chunk_size": N} or, sent exactly
                            as given, "raw_chunks": [{"data_base64": "...", "statuses":
                            ["BEGIN", "END"]}]; answers {"id", "chunks", "size"}
  GET  /mailbox             {"queued": [...], "deliveries": [...]}: what waits, and what
                            was streamed (also recorded as calls "mailbox.delivery")
  POST /token-lifetime      {"seconds": 120}: lifetime of the ID tokens issued from now on
  GET  /sluice/messages     the Sluice messages completed so far, as a JSON array of
                            {"sluice_message_id": "<decimal>", "time", "headers": {name:
                            [values]}, "header_size", "payload_size", "total_size",
                            "payload_sha256": "<hex>", "calls", "payload_base64" (payloads up
                            to 64 KiB), "file" (file uploads: where the bytes were saved),
                            "decoded" (deployment-statuses and
                            notify-deployed-plugins messages, decoded)};
                            each is also recorded as a call with method "sluice.message";
                            with ?count only {"count": N}
  GET  /plugins/health      the plugin health the agent reported: {"count": notifications
                            received, "instances": [{"plugin_id", "instance_id",
                            "status_code" (name, or the number of a code without one),
                            "status_code_number", "status_message", "start_time_unix",
                            "update_time_unix", "pid", "received"}]}, the latest status of
                            each instance
  GET  /otlp/received[?signal=traces|metrics|logs]
                            the OTLP export requests accepted, in arrival order: [{"signal",
                            "time", "metadata" (authorization masked), "size", "items",
                            "resources", "rejected_items", "request" (OTLP JSON, protobuf's
                            JSON form), "raw_base64" (requests up to 64 KiB)}]; requests
                            past -otlp-keep-mib are only counted; with ?count only
                            {"count": N}
  GET  /otlp/stats          per signal: {"requests", "items", "bytes", "resources",
                            "rejected_items", "kept", "counted_only", "refused": {code: n}};
                            traces also "distinct_spans" and "duplicate_spans" (by trace and
                            span id, kept or only counted; past 1,048,576 distinct spans
                            further ones are counted in "spans_untracked")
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

Mailbox: messages are queued per plugin and instance under increasing identifiers. A poll
first drops every message of an instance up to the identifier it reports as last received,
sends its header, then streams what is still queued for the instances it names, in identifier
order and in the chunks each message was queued with, and ends; with nothing queued it holds
(-mailbox-hold) and wakes when a message is queued.

Sluice collector: SendMessage calls carry the message number in the metadata
"qv-sluice-message-id" (decimal; required) and the starting offset in
"qv-sluice-message-offset" (decimal; default 0). Offset 0 starts the message afresh, an offset
up to the bytes held continues from there, a larger one fails with FailedPrecondition. The
message is complete with its Vellum header block and "content-length" bytes after it; more
bytes fail with InvalidArgument. GetSendMessageStatus answers STATUS_OK with the total size
for a complete message, else STATUS_RETRY with the bytes held. The bytes of file uploads
(messages with "qv-vellum-content-path") are saved under sluice-files/ beside the -record file,
or in a temporary directory removed at exit.

OTLP ingestion: the Export methods of opentelemetry.proto.collector.{trace,metrics,logs}.v1
(gzip accepted; TLS with -tls) take only "authorization: Bearer <-access-token>", else
Unauthenticated; a request that does not decode (bad UTF-8, a wrong wire type) is
InvalidArgument; an armed fault answers before the token is checked. Items are spans, data
points and log records.

Signed repository (-tuf-repo DIR): the directory is served read-only under
http://127.0.0.1:CONTROL/tuf/repository/, the address agents are given as their TUF base URL.
Such a directory is made with

  orvix-devcloud tuf publish -in FOLDER -out DIR [-keys KEYDIR] [-expires 8760h]
                             [-consistent-snapshot=false]

which signs every file below FOLDER as a target named by its relative path
("acme.plugin/1.0.0/manifest.yaml"). The keys and the repository's first root.json live in
KEYDIR (default: the tree's tools/devcloud/testdata/tuf, whose root.json development builds
trust) and are created on first use; each publication raises the metadata versions above
those already in DIR.

Cloud instance metadata (-metadata-provider aws|azure|gcp): one provider's metadata service on
its own HTTP server at -metadata, for the agent's cloud probes, with fixed answers:
  azure  GET /metadata/instance?api-version=...  (header "Metadata: true")
         {"compute":{"vmId":"devcloud-azure-vm","location":"devcloud-azure-location"}}
  gcp    GET /computeMetadata/v1/instance/?recursive=true&alt=json  (header
         "Metadata-Flavor: Google")
         {"name":"devcloud-gcp-instance","zone":"projects/0/zones/devcloud-gcp-zone"}
  aws    PUT /latest/api/token (header "X-aws-ec2-metadata-token-ttl-seconds"), then
         GET /latest/meta-data/<item> with "X-aws-ec2-metadata-token: <token>":
         instance-id i-0devcloud0ec2, hostname ip-127-0-0-1.devcloud.internal,
         instance-type t3.devcloud, placement/availability-zone devcloud-ec2-zone-1a

Options:
)";

// Fills Options from the flags and checks them one at a time. Each bad value writes one line to
// stderr and returns 2, a failed start returns 1, a help request returns 0. Otherwise it blocks
// until SIGINT or SIGTERM, stops the services and returns 0.
int Run(const std::vector<std::string>& args) {
  using orvix::devcloud::Options;
  // The defaults of Options also serve as the defaults of -listen, -control, -metadata and
  // -otlp-keep-mib, so a change there shows up in the usage text too.
  Options opts;
  // -token-lifetime and -scenario are held as text here and converted only after parsing succeeds.
  std::string lifetime;
  std::string scenario;
  orvix::cli::FlagSet flags("orvix-devcloud");
  flags.StringVar(&opts.listen, "listen", opts.listen, "gRPC address (host must be 127.0.0.1)");
  flags.StringVar(&opts.control, "control", opts.control,
                  "HTTP control API address (host must be 127.0.0.1)");
  flags.StringVar(&opts.record, "record", "", "Append every call to this file as JSON lines");
  flags.StringVar(&opts.access_token, "access-token", "",
                  "The access token registration accepts (required)");
  // Parsed by ParseDuration further down, where anything under one second is rejected.
  flags.StringVar(&lifetime, "token-lifetime", "1h", "Lifetime of the ID tokens issued");
  flags.BoolVar(&opts.tls, "tls", false,
                "Serve gRPC over TLS with a CA made at start (clients trust it through "
                "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH)");
  flags.StringVar(
      &opts.ca_file, "ca-file", "",
      "Where -tls writes the CA certificate (default: ca.pem next to the -record file)");
  flags.StringVar(&scenario, "scenario", "",
                  "YAML file of the configuration revisions to serve (default: none)");
  // Must be one of the names ParseMetadataProvider accepts, and it is checked only after the flags
  // are parsed.
  std::string metadata_provider = "none";
  flags.StringVar(&opts.metadata, "metadata", opts.metadata,
                  "Cloud metadata address (host must be 127.0.0.1)");
  flags.StringVar(&metadata_provider, "metadata-provider", metadata_provider,
                  "Cloud whose instance metadata is served: none, aws, azure or gcp");
  // Parsed further down: zero passes and makes a poll hold for no time, a negative value exits 2.
  std::string mailbox_hold = "20s";
  flags.StringVar(&mailbox_hold, "mailbox-hold", mailbox_hold,
                  "How long a mailbox poll waits for a message when there is none");
  flags.StringVar(&opts.tuf_repo, "tuf-repo", "",
                  "Repository directory to serve at http://127.0.0.1:CONTROL/tuf/repository");
  // The MiB flag's default is the byte default shifted right by 20; for example 67108864 bytes
  // gives 64, and any remainder below one MiB is dropped.
  int otlp_keep_mib = static_cast<int>(opts.otlp_keep_bytes >> 20);
  flags.IntVar(&otlp_keep_mib, "otlp-keep-mib", otlp_keep_mib,
               "OTLP requests are kept until their bytes reach this many MiB; later ones are only "
               "counted");
  // Captures flags by reference, which holds because the callback only runs while flags is still
  // in scope, during Parse or a usage request.
  flags.SetUsage([&flags](std::ostream& out) {
    out << kUsage;
    flags.PrintDefaults(out);
  });
  // A help request counts as success with exit 0; any other parse error exits 2.
  if (auto s = flags.Parse(args); !s) {
    return s.error().Is(orvix::cli::ErrHelp()) ? 0 : 2;
  }
  // Run takes no positional arguments; the only subcommand, "tuf", is split off in main before Run
  // is called.
  if (flags.NArg() != 0) {
    std::cerr << "orvix-devcloud: unexpected argument " << flags.Arg(0) << "\n";
    return 2;
  }
  if (opts.access_token.empty()) {
    std::cerr << "orvix-devcloud: -access-token is required\n";
    return 2;
  }
  // A value ParseDuration cannot read and any value under one second both exit 2; for example
  // "500ms" is refused.
  auto parsed = orvix::base::ParseDuration(lifetime);
  if (!parsed || *parsed < std::chrono::seconds(1)) {
    std::cerr << "orvix-devcloud: invalid -token-lifetime " << lifetime << "\n";
    return 2;
  }
  // duration_cast truncates, so a lifetime of 1500ms becomes 1 s.
  opts.token_lifetime = std::chrono::duration_cast<std::chrono::seconds>(*parsed);
  auto hold = orvix::base::ParseDuration(mailbox_hold);
  // Only negative holds are refused; "0s" passes.
  if (!hold || *hold < std::chrono::milliseconds(0)) {
    std::cerr << "orvix-devcloud: invalid -mailbox-hold " << mailbox_hold << "\n";
    return 2;
  }
  opts.mailbox_hold = std::chrono::duration_cast<std::chrono::milliseconds>(*hold);
  // Zero passes and gives a keep limit of zero bytes.
  if (otlp_keep_mib < 0) {
    std::cerr << "orvix-devcloud: invalid -otlp-keep-mib " << otlp_keep_mib << "\n";
    return 2;
  }
  // Widened to size_t before the shift so that large MiB counts do not overflow int; for example 3
  // becomes 3145728 bytes.
  opts.otlp_keep_bytes = static_cast<size_t>(otlp_keep_mib) << 20;
  // With -tls and no -ca-file, the CA goes beside the -record file: "-record /tmp/run/calls.jsonl"
  // gives /tmp/run/ca.pem, and a record path with no directory part gives "ca.pem" in the working
  // directory.
  if (opts.tls && opts.ca_file.empty()) {
    if (opts.record.empty()) {
      std::cerr << "orvix-devcloud: -tls needs -ca-file or -record\n";
      return 2;
    }
    opts.ca_file = (std::filesystem::path(opts.record).parent_path() / "ca.pem").string();
  }

  // Checked before start-up, so a bad name exits 2 before any server is started.
  auto provider = orvix::devcloud::ParseMetadataProvider(metadata_provider);
  if (!provider) {
    std::cerr << "orvix-devcloud: invalid -metadata-provider: " << provider.error().Text() << "\n";
    return 2;
  }
  opts.metadata_provider = *provider;

  // A scenario is loaded only when the flag is given; without one, opts.scenario keeps its default
  // from Options.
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
  // This must run before DevCloud is constructed and started. A thread created earlier would keep
  // the default handling, and a SIGINT delivered to it would end the process without calling Stop.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Lives until Run returns, so its destructor runs after the explicit Stop below.
  orvix::devcloud::DevCloud cloud(opts);
  // A start failure exits 1, unlike the flag errors above, which exit 2.
  if (auto s = cloud.Start(); !s) {
    std::cerr << "orvix-devcloud: " << s.error().Text() << "\n";
    return 1;
  }
  // The optional parts of the ready line are added in a fixed order (ca, metadata, tuf). metadata
  // appears only when a metadata server reported a port, and tuf uses the control port, because
  // the repository is served by the control API.
  std::string tls_note = opts.tls ? " ca=" + opts.ca_file : "";
  if (cloud.metadata_port() != 0) {
    tls_note += " metadata=127.0.0.1:" + std::to_string(cloud.metadata_port());
  }
  if (!opts.tuf_repo.empty()) {
    tls_note += " tuf=http://127.0.0.1:" + std::to_string(cloud.control_port()) + "/tuf/repository";
  }
  // Printed only after Start succeeds, with the ports actually bound, so that listen addresses
  // ending in port 0 show their real ports here.
  std::printf("orvix-devcloud listening grpc=127.0.0.1:%d control=127.0.0.1:%d%s\n",
              cloud.grpc_port(), cloud.control_port(), tls_note.c_str());
  // Flushed at once because stdout is fully buffered when it is a pipe, and a reader waiting for
  // this line would otherwise not see it.
  std::fflush(stdout);

  int sig = 0;
  // Waits for one of the signals blocked above; sigwait's return value is not checked, so sig
  // stays 0 if the call fails.
  sigwait(&stop_signals, &sig);
  orvix::log::Logger()->WithField("signal", sig).Info("Stopping");
  cloud.Stop();
  return 0;
}

}  // namespace

// A first argument "tuf" sends the remaining arguments to the repository publisher; every other
// command line goes to Run.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "tuf") {
    return orvix::devcloud::RunTUFCommand(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  return Run(args);
}
