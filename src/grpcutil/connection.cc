/*
 * Builds gRPC channels to the cloud and turns RPC failures into the agent's errors. Channel
 * arguments carry reconnect backoff and an optional proxy from the environment. NewConn picks TLS
 * or plaintext transport and, when credentials are given, attaches an interceptor factory. That
 * factory creates one interceptor per call, and each interceptor reads the current bearer token
 * from the shared BearerCredentials, which SetToken can swap at any time. StatusError formats a
 * gRPC status, and WrapIfUnrecoverable marks NotFound and InvalidArgument as unrecoverable.
 */
#include "grpcutil/connection.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/client_interceptor.h>

#include "base/strings.h"

namespace orvix::grpcutil {
namespace {

// Adds the bearer token to each call's initial metadata, or leaves it out when the call carries
// the skip marker (which never leaves the process).
class BearerInterceptor : public grpc::experimental::Interceptor {
 public:
  explicit BearerInterceptor(std::shared_ptr<BearerCredentials> creds) : creds_(std::move(creds)) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      auto* md = methods->GetSendInitialMetadata();
      // Erasing the marker both detects it and keeps it off the wire, so only the marker's
      // presence matters, not its value.
      bool skip = md->erase(kCtxKeySkipSettingTokenHeader) > 0;
      if (!skip) {
        // An empty token gives no value, so the call goes out without an authorization header.
        if (auto value = creds_->AuthorizationValue()) md->emplace("authorization", *value);
      }
    }
    // Proceed must be called at every hook point, not just the one handled, or the call would not
    // continue.
    methods->Proceed();
  }

 private:
  std::shared_ptr<BearerCredentials> creds_;
};

class BearerInterceptorFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit BearerInterceptorFactory(std::shared_ptr<BearerCredentials> creds)
      : creds_(std::move(creds)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo*) override {
    // gRPC takes ownership of the returned interceptor; each shares the same credentials, so a new
    // token applies to calls started afterwards.
    return new BearerInterceptor(creds_);
  }

 private:
  std::shared_ptr<BearerCredentials> creds_;
};

}  // namespace

void BearerCredentials::SetToken(std::string token) {
  // The token is swapped as a whole shared string, so concurrent readers see either the old or the
  // new token, never a mix.
  token_.store(std::make_shared<const std::string>(std::move(token)));
}

std::string BearerCredentials::Token() const { return *token_.load(); }

std::optional<std::string> BearerCredentials::AuthorizationValue() const {
  auto token = token_.load();
  if (token->empty()) return std::nullopt;
  // A token "abc" gives the header value "Bearer abc".
  return "Bearer " + *token;
}

void SkipSettingTokenHeader(grpc::ClientContext& ctx) {
  ctx.AddMetadata(kCtxKeySkipSettingTokenHeader, "true");
}

grpc::ChannelArguments CloudChannelArguments(const base::EnvLookup& env) {
  grpc::ChannelArguments args;
  ConnectParams p;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, p.initial_backoff_ms);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, p.max_backoff_ms);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, p.min_connect_timeout_ms);
  // The transport reads only the lower-case variables by itself; the agent sets HTTPS_PROXY.
  for (const char* name : {"HTTPS_PROXY", "https_proxy"}) {
    if (auto proxy = env(name); proxy && !proxy->empty()) {
      args.SetString(GRPC_ARG_HTTP_PROXY, *proxy);
      break;
    }
  }
  return args;
}

base::Result<std::shared_ptr<grpc::Channel>> NewConn(const std::string& host, int port,
                                                     bool insecure, grpc::ChannelArguments args,
                                                     std::shared_ptr<BearerCredentials> creds) {
  // For host "h" and port 443 the target is "h:443".
  const std::string target = base::Sprintf("%s:%d", host, port);
  std::shared_ptr<grpc::ChannelCredentials> transport;
  if (insecure) {
    transport = grpc::InsecureChannelCredentials();
  } else {
    // The system roots (or GRPC_DEFAULT_SSL_ROOTS_FILE_PATH); the transport's TLS floor is 1.2.
    transport = grpc::SslCredentials(grpc::SslCredentialsOptions());
    // Gzip compression is set only on the TLS path; insecure channels keep the default.
    args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  }
  if (!transport) return base::Error("could not build the transport credentials for " + target);
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  // Without credentials no interceptor is added, and calls on this channel never carry a bearer
  // header.
  if (creds) interceptors.push_back(std::make_unique<BearerInterceptorFactory>(std::move(creds)));
  auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(target, transport, args,
                                                                         std::move(interceptors));
  if (!channel) return base::Error("could not create a channel to " + target);
  return channel;
}

// This is NewConn with the cloud channel arguments read from env.
base::Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& host, int port, bool insecure,
                                                  std::shared_ptr<BearerCredentials> creds,
                                                  const base::EnvLookup& env) {
  return NewConn(host, port, insecure, CloudChannelArguments(env), std::move(creds));
}

// The names use the "Canceled" spelling, and codes outside the listed ones fall back to "Unknown".
const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

// The numeric code is kept for RpcCode(); the text reads, for example, "rpc error: code = NotFound
// desc = no such plugin".
base::Error StatusError(const grpc::Status& status) {
  return base::Error::Rpc(static_cast<int>(status.error_code()),
                          base::Sprintf("rpc error: code = %s desc = %s",
                                        CodeName(status.error_code()), status.error_message()));
}

// Only NotFound and InvalidArgument are wrapped as unrecoverable; every other error is returned as
// it came.
base::Error WrapIfUnrecoverable(const base::Error& err) {
  auto code = err.RpcCode();
  if (code == static_cast<int>(grpc::StatusCode::NOT_FOUND) ||
      code == static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT)) {
    return base::Error::Unrecoverable(err);
  }
  return err;
}

}  // namespace orvix::grpcutil
