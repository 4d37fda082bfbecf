#include "vellum/translate.h"

#include <gtest/gtest.h>

#include "vellum/headers.h"

namespace orvix::vellum {
namespace {

using V = std::vector<std::string>;

TEST(TranslateTest, PluginMessageToVellum) {
  quorvane::orvixclient::plugins::Message msg;
  (*msg.mutable_headers())["Qv-Vellum-Content-Type"].add_values("health-check-response");
  (*msg.mutable_headers())["multi"].add_values("a");
  (*msg.mutable_headers())["multi"].add_values("b");
  (*msg.mutable_headers())["empty"];  // a header without values
  msg.set_payload(std::string("\0pay", 4));
  VellumMessage v = TranslateMsgToVellum(msg);
  EXPECT_EQ(*v.Headers.GetValue(kContentType), "health-check-response");
  EXPECT_EQ((*v.Headers.Get("multi"))->GetHeaderValues(), (V{"a", "b"}));
  EXPECT_EQ((*v.Headers.Get("empty"))->GetHeaderValues(), (V{""}));
  EXPECT_EQ(v.Message.str(), std::string("\0pay", 4));
}

TEST(TranslateTest, VellumToPluginMessageAndBack) {
  auto parsed = Parse(std::string("a:1\na:2\nb:x\n\npayload"));
  ASSERT_TRUE(parsed.has_value());
  auto msg = TranslateVellumToMsg(parsed->Headers, parsed->Message.view());
  ASSERT_EQ(msg.headers().size(), 2u);
  EXPECT_EQ(msg.headers().at("a").values_size(), 2);
  EXPECT_EQ(msg.headers().at("a").values(0), "1");
  EXPECT_EQ(msg.payload(), "payload");
  // Through the wire and back.
  quorvane::orvixclient::plugins::Message wire;
  ASSERT_TRUE(wire.ParseFromString(msg.SerializeAsString()));
  VellumMessage back = TranslateMsgToVellum(wire);
  EXPECT_EQ(back.Headers.GetAllHeadersAsMap(), parsed->Headers.GetAllHeadersAsMap());
  EXPECT_EQ(back.Message.view(), "payload");
}

}  // namespace
}  // namespace orvix::vellum
