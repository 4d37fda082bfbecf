/*
 * Tests the message helpers through a Capture sender that records each message, plus a fixed
 * client ID, and reads header values back with Values. It checks that conversion overwrites
 * content-length and round-trips the payload, and that file-send headers need both type and path.
 * It also checks the exact headers each sender stamps, in send order.
 */
#include "sluice/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vellum/headers.h"

namespace orvix::sluice {
namespace {

using ::testing::ElementsAre;

// Keeps every message in call order and always reports success, so tests index sent by the order
// of the sends.
class Capture : public MessageSender {
 public:
  base::Status Send(const base::Context&, vellum::VellumMessage msg) override {
    sent.push_back(std::move(msg));
    return {};
  }
  std::vector<vellum::VellumMessage> sent;
};

class FixedID : public ClientIDSource {
 public:
  std::string ClientID() override { return "client-1"; }
};

// An absent header gives an empty vector, so tests can assert absence with empty().
std::vector<std::string> Values(const vellum::VellumMessage& m, const char* name) {
  auto h = m.Headers.Get(name);
  return h ? (*h)->GetHeaderValues() : std::vector<std::string>{};
}

TEST(ConvertTest, ContentLengthIsSetThenTheMessageRoundTrips) {
  vellum::VellumHeaders h;
  // A stale length that must not survive: the expectation below is exactly one value, 5, the
  // length of "hello".
  h.AppendValue("Content-Length", "999");
  h.AppendValue(vellum::kContentType, "x");
  std::string bytes = ConvertToSluiceMessage(h, vellum::Payload("hello"));
  auto back = ConvertFromSluiceMessage(bytes);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_THAT(Values(*back, "content-length"), ElementsAre("5"));
  EXPECT_EQ(back->Message.str(), "hello");
  // The same header set is reused. The explicit 1234 replaces the 5 left by the first call instead
  // of being added next to it.
  std::string given = ConvertToSluiceMessage(h, vellum::Payload("hello"), 1234);
  EXPECT_THAT(Values(*ConvertFromSluiceMessage(given), "content-length"), ElementsAre("1234"));
}

TEST(ValidFileSendHeadersTest, NeedsBothContentTypeAndPath) {
  EXPECT_FALSE(ValidFileSendHeaders(nullptr));
  vellum::VellumHeaders h;
  // A header set with no headers is rejected just like a null pointer.
  EXPECT_FALSE(ValidFileSendHeaders(&h));
  h.AppendValue(vellum::kContentPath, "/tmp/x");
  EXPECT_FALSE(ValidFileSendHeaders(&h));
  h.AppendValue(vellum::kContentType, "orvixclient-logs");
  EXPECT_TRUE(ValidFileSendHeaders(&h));
}

TEST(SendersTest, NotificationAndLogsHeaders) {
  Capture target;
  FixedID ids;
  auto ctx = base::Context::Background();
  ClientMessageSender client(target, ids);
  // An empty payload is still sent; only the headers are checked.
  ASSERT_TRUE(client.SendClientMessage(ctx, "", vellum::kHeartbeat));
  LogsSender logs(target);
  ASSERT_TRUE(logs.SendLogs(ctx, "logs-7", "/outbox/logs.zip"));
  ASSERT_TRUE(logs.SendLogsLowDiskSpace(ctx, "logs-8"));
  // The three messages are, in order: the heartbeat, the zip upload and the low-disk note.
  ASSERT_EQ(target.sent.size(), 3u);

  const auto& hb = target.sent[0];
  EXPECT_THAT(Values(hb, vellum::kVersion), ElementsAre("0.1"));
  EXPECT_THAT(Values(hb, vellum::kMessageVersion), ElementsAre("0.1"));
  EXPECT_THAT(Values(hb, vellum::kContentType), ElementsAre("heartbeat"));
  EXPECT_THAT(Values(hb, vellum::kContentVersion), ElementsAre("0.1"));
  EXPECT_THAT(Values(hb, vellum::kMessageDestination), ElementsAre("orvix"));
  EXPECT_THAT(Values(hb, vellum::kMessageGroup), ElementsAre("client-1"));

  const auto& zip = target.sent[1];
  EXPECT_THAT(Values(zip, vellum::kMessageDestination), ElementsAre("orvix-collect-logs"));
  EXPECT_THAT(Values(zip, vellum::kContentType), ElementsAre("orvixclient-logs"));
  EXPECT_THAT(Values(zip, vellum::kLogsID), ElementsAre("logs-7"));
  EXPECT_THAT(Values(zip, vellum::kContentPath), ElementsAre("/outbox/logs.zip"));
  // The zip travels by path, so the message body is empty.
  EXPECT_TRUE(zip.Message.empty());

  const auto& low = target.sent[2];
  EXPECT_THAT(Values(low, vellum::kRequestError), ElementsAre("low-disk-space"));
  EXPECT_THAT(Values(low, vellum::kLogsID), ElementsAre("logs-8"));
  // The low-disk note names no file, unlike the zip message above.
  EXPECT_TRUE(Values(low, vellum::kContentPath).empty());
}

}  // namespace
}  // namespace orvix::sluice
