/*
 * Hand-encodes and decodes the protobuf wire format of a google.rpc.Status carrying one RetryInfo
 * by appending tags and varints directly. A refusal can then tell a sender how long to wait, and
 * the sender can read that delay back. UnaryBytesCall runs one unary call with already-encoded
 * bytes over a generic stub. It blocks the caller on a condition variable until gRPC's completion
 * callback fires.
 */
#include "otel/rpc.h"

#include <google/protobuf/io/coded_stream.h>

#include <condition_variable>
#include <mutex>

namespace orvix::otel {
namespace {

namespace pb = ::google::protobuf;

constexpr char kRetryInfoType[] = "type.googleapis.com/google.rpc.RetryInfo";

// Base-128 varint: low 7 bits first, with the high bit set on every byte but the last. For
// example, 300 gives 0xAC 0x02.
void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void AppendBytesField(std::string& out, int number, std::string_view bytes) {
  // The tag is the field number shifted left by 3 with wire type 2 (length-delimited), followed by
  // the length and the bytes; field 1 gives tag 0x0A.
  AppendVarint(out, (static_cast<uint64_t>(number) << 3) | 2);
  AppendVarint(out, bytes.size());
  out.append(bytes);
}

void AppendVarintField(std::string& out, int number, uint64_t v) {
  // Wire type 0 (varint), so the tag is just number << 3; field 2 gives 0x10.
  AppendVarint(out, static_cast<uint64_t>(number) << 3);
  AppendVarint(out, v);
}

// The fields of a message as (number, bytes) for length-delimited fields and (number, value) for
// varints; anything else is skipped.
template <typename OnBytes, typename OnVarint>
bool ReadFields(std::string_view bytes, OnBytes on_bytes, OnVarint on_varint) {
  pb::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                              static_cast<int>(bytes.size()));
  // ReadTag returns 0 both at the end of input and on a bad tag; ConsumedEntireMessage below tells
  // the two apart.
  while (uint32_t tag = in.ReadTag()) {
    int number = static_cast<int>(tag >> 3);
    // Fixed64 (1) and fixed32 (5) are skipped unread; group wire types (3, 4) and any unknown type
    // fail the parse.
    switch (tag & 7) {
      case 0: {
        uint64_t v = 0;
        if (!in.ReadVarint64(&v)) return false;
        on_varint(number, v);
        break;
      }
      case 2: {
        uint32_t len = 0;
        std::string value;
        if (!in.ReadVarint32(&len) || !in.ReadString(&value, static_cast<int>(len))) return false;
        on_bytes(number, value);
        break;
      }
      case 1:
        if (!in.Skip(8)) return false;
        break;
      case 5:
        if (!in.Skip(4)) return false;
        break;
      default:
        return false;
    }
  }
  return in.ConsumedEntireMessage();
}

}  // namespace

grpc::Status WithRetryInfo(grpc::StatusCode code, std::string message, base::Duration delay) {
  // Splits the delay into a Duration's seconds and nanos: 1.5 s gives seconds 1 and nanos
  // 500000000. Zero fields are left out, so a zero delay encodes an empty Duration.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(delay);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(delay - secs);
  std::string duration;
  if (secs.count() != 0) AppendVarintField(duration, 1, static_cast<uint64_t>(secs.count()));
  if (nanos.count() != 0) AppendVarintField(duration, 2, static_cast<uint64_t>(nanos.count()));
  std::string retry_info;
  AppendBytesField(retry_info, 1, duration);
  // An Any holds the type URL in field 1 and the packed RetryInfo in field 2; the RetryInfo holds
  // the Duration in field 1.
  std::string any;
  AppendBytesField(any, 1, kRetryInfoType);
  AppendBytesField(any, 2, retry_info);
  std::string status;
  // google.rpc.Status: code in field 1, message in 2, details in 3. The message is encoded before
  // it is moved into the grpc::Status, and the encoded bytes become the status's error details.
  AppendVarintField(status, 1, static_cast<uint64_t>(code));
  AppendBytesField(status, 2, message);
  AppendBytesField(status, 3, any);
  return grpc::Status(code, std::move(message), std::move(status));
}

// Unwraps the same nesting in reverse: each Status field 3 (an Any), its type URL and value,
// RetryInfo field 1, then the Duration's seconds and nanos. ReadFields' results are ignored, so
// fields read before a parse error still count. The last matching Any with a non-negative delay
// wins.
std::optional<base::Duration> RetryDelay(const grpc::Status& status) {
  std::optional<base::Duration> found;
  auto ignore = [](int, uint64_t) {};
  ReadFields(
      status.error_details(),
      [&](int number, const std::string& any) {
        if (number != 3) return;
        std::string type, value;
        ReadFields(
            any,
            [&](int n, const std::string& v) {
              if (n == 1) type = v;
              if (n == 2) value = v;
            },
            ignore);
        if (type != kRetryInfoType) return;
        base::Duration delay{0};
        ReadFields(
            value,
            [&](int n, const std::string& duration) {
              if (n != 1) return;
              ReadFields(
                  duration, [](int, const std::string&) {},
                  [&](int f, uint64_t v) {
                    if (f == 1) delay += std::chrono::seconds(static_cast<int64_t>(v));
                    // Nanos are read as int32, so a negative value subtracts; a total below zero
                    // is discarded by the check after.
                    if (f == 2) delay += std::chrono::nanoseconds(static_cast<int32_t>(v));
                  });
            },
            ignore);
        if (delay >= base::Duration::zero()) found = delay;
      },
      ignore);
  return found;
}

CallResult UnaryBytesCall(grpc::GenericStub& stub, grpc::ClientContext& ctx,
                          std::string_view method, std::string_view request) {
  // The slice copies the request, so the caller's bytes need not outlive the call.
  grpc::Slice slice(request.data(), request.size());
  grpc::ByteBuffer req(&slice, 1);
  grpc::ByteBuffer resp;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  CallResult result;
  // The callback may run on a gRPC thread. Everything it touches lives in this stack frame, which
  // the wait below keeps alive until done is set.
  stub.UnaryCall(&ctx, std::string(method), grpc::StubOptions(), &req, &resp, [&](grpc::Status s) {
    std::lock_guard lock(mu);
    result.status = std::move(s);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  // The response is read only on success; after a failed call, response stays empty.
  if (result.status.ok()) result.response = ByteBufferText(resp);
  return result;
}

std::string ByteBufferText(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  // Dump gathers the buffer's slices. If it fails, an empty string comes back, which looks the
  // same as an empty buffer.
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace orvix::otel
