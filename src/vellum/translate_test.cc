/*
 * Tests translation between the plugin message protobuf and VellumMessage. Header map entries
 * become Vellum headers, entries differing only in case merge into one header, and an entry
 * without values gives one empty value. Payload bytes pass unchanged in both directions. An entry
 * whose name or value the text form could not carry is refused with the CheckHeaders text behind
 * an "invalid plugin message: " prefix.
 */
#include "vellum/translate.h"

#include <gtest/gtest.h>

#include <algorithm>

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
  // Four bytes starting with a NUL; the explicit length keeps the string from ending at it, so the
  // check shows the payload is carried as raw bytes.
  msg.set_payload(std::string("\0pay", 4));
  auto translated = TranslateMsgToVellum(msg);
  ASSERT_TRUE(translated.has_value()) << translated.error().Text();
  const VellumMessage& v = *translated;
  EXPECT_EQ(*v.Headers.GetValue(kContentType), "health-check-response");
  EXPECT_EQ((*v.Headers.Get("multi"))->GetHeaderValues(), (V{"a", "b"}));
  // An entry present with no values comes out as a header holding a single empty value, not as a
  // header with none.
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
  auto back = TranslateMsgToVellum(wire);
  ASSERT_TRUE(back.has_value());
  // The proto map has no order, so only names and values are compared, not list order; they
  // survive protobuf serialization and parsing unchanged.
  EXPECT_EQ(back->Headers.GetAllHeadersAsMap(), parsed->Headers.GetAllHeadersAsMap());
  EXPECT_EQ(back->Message.view(), "payload");
}

TEST(TranslateTest, NamesAndValuesThatWouldBreakTheTextFormAreRefused) {
  struct Case {
    std::string key;
    std::string value;
    std::string error;
  };
  // Each case alone is refused. The content type added beside it is valid, so the error comes from
  // the case. The third name holds both a colon and a line feed and is reported for the colon, the
  // check that runs first.
  std::vector<Case> cases = {
      {"x-injected", "v\nqv-vellum-message-destination:orvix",
       "invalid plugin message: invalid value of header \"x-injected\": it holds a line feed"},
      {"x-end", "v\n\nforged payload",
       "invalid plugin message: invalid value of header \"x-end\": it holds a line feed"},
      {"qv-vellum-content-type:otel-metrics\nx", "v",
       "invalid plugin message: invalid header name "
       "\"qv-vellum-content-type:otel-metrics\\nx\": it holds a colon"},
      {"x-space", "v ",
       "invalid plugin message: invalid value of header \"x-space\": white space at its start or "
       "end"},
  };
  for (const auto& c : cases) {
    quorvane::orvixclient::plugins::Message msg;
    (*msg.mutable_headers())[kContentType].add_values("deployment-statuses");
    (*msg.mutable_headers())[c.key].add_values(c.value);
    auto v = TranslateMsgToVellum(msg);
    ASSERT_FALSE(v.has_value()) << c.key;
    EXPECT_EQ(v.error().Text(), c.error);
  }
}

TEST(TranslateTest, KeysDifferingInCaseMakeOneHeader) {
  quorvane::orvixclient::plugins::Message msg;
  (*msg.mutable_headers())["X-A"].add_values("1");
  (*msg.mutable_headers())["x-a"].add_values("2");
  (*msg.mutable_headers())["x-A"];
  auto v = TranslateMsgToVellum(msg);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->Headers.size(), 1u);
  auto values = (*v->Headers.Get("x-a"))->GetHeaderValues();
  // The proto map's iteration order is unspecified, so the merged values are sorted before
  // comparing; the valueless "x-A" entry contributes the empty string.
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (V{"", "1", "2"}));
}

}  // namespace
}  // namespace orvix::vellum
