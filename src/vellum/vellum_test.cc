#include "vellum/vellum.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vellum/headers.h"

namespace orvix::vellum {
namespace {

using ::testing::ElementsAre;
using V = std::vector<std::string>;

std::vector<std::pair<std::string, V>> Pairs(const VellumHeaders& h) {
  std::vector<std::pair<std::string, V>> out;
  for (const auto& header : h.GetAllHeaders()) {
    out.emplace_back(header->GetHeaderName(), header->GetHeaderValues());
  }
  return out;
}

TEST(VellumParseTest, Cases) {
  struct {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, V>> headers;
    std::string payload;
  } cases[] = {
      {"two values of one name", "a:1\na:2\n\nxyz", {{"a", {"1", "2"}}}, "xyz"},
      {"no headers", "\nrest\n\n", {}, "rest\n\n"},
      {"name lower-cased, value trimmed", "Name: Value \n\n", {{"name", {"Value"}}}, ""},
      {"leading blank stays in the name", " n:v\n\n", {{" n", {"v"}}}, ""},
      {"line without a colon skipped", "junk\nk:v:w\n\n", {{"k", {"v:w"}}}, ""},
      {"order kept", "b:1\na:2\nc:3\n\n", {{"b", {"1"}}, {"a", {"2"}}, {"c", {"3"}}}, ""},
      // A name seen again later sits where its last line is.
      {"interleaved", "a:1\nb:2\na:3\n\n", {{"b", {"2"}}, {"a", {"1", "3"}}}, ""},
      {"binary payload",
       std::string("k:v\n\n\0\n\n\xff", 9),
       {{"k", {"v"}}},
       std::string("\0\n\n\xff", 4)},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.text);
    ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().Text();
    EXPECT_EQ(Pairs(m->Headers), c.headers) << c.name;
    EXPECT_EQ(m->Message.str(), c.payload) << c.name;
  }
  auto winning = Parse("a:1\na:2\n\n")->Headers.Get("A");
  ASSERT_TRUE(winning.has_value());
  EXPECT_EQ(*(*winning)->GetWinningValue(), "1");
}

TEST(VellumParseTest, Rejects) {
  for (const char* text : {"", "a:1\nxyz", "a:1\r\n\r\nxyz", "a"}) {
    auto m = Parse(std::string(text));
    ASSERT_FALSE(m.has_value()) << text;
    EXPECT_EQ(m.error().Text(), "can't find end of the header");
  }
}

TEST(VellumParseTest, PayloadSharesTheInput) {
  auto input = std::make_shared<const std::string>("k:v\n\n" + std::string(1 << 20, 'x'));
  auto m = Parse(input);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Message.view().data(), input->data() + 5);
  EXPECT_EQ(m->Message.size(), size_t{1} << 20);
  input.reset();  // the message keeps the bytes alive
  EXPECT_EQ(m->Message.view().back(), 'x');
}

TEST(VellumSerializeTest, FormatAndRoundTrip) {
  VellumMessage m;
  m.Headers.AppendValue(kContentType, "otel-metrics");
  m.Message = Payload(std::string("abc"));
  EXPECT_EQ(Serialize(m), "qv-vellum-content-type:otel-metrics\n\nabc");

  const std::string text = "b:1\nb:2\na:x y\n\n\npayload";
  auto parsed = Parse(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(Serialize(*parsed), text);
  EXPECT_EQ(Serialize(VellumMessage{}), "\n");
}

TEST(VellumHeadersTest, AppendSetDelete) {
  VellumHeaders h;
  h.AppendValue("X-Y", "1");
  h.AppendValue("x-y", "2");
  h.AppendValue("z", "3");
  EXPECT_EQ(Pairs(h), (std::vector<std::pair<std::string, V>>{{"z", {"3"}}, {"x-y", {"2", "1"}}}));
  EXPECT_EQ(h.GetValue("x-y").error().Text(), "header has multiple values");
  EXPECT_EQ(*h.GetValue("Z"), "3");
  EXPECT_EQ(h.GetValue("w").error().Text(), "can't get header value: w");
  h.Delete("X-Y");  // names are lower case: nothing deleted
  EXPECT_EQ(h.size(), 2u);
  h.Delete("x-y");
  EXPECT_EQ(h.size(), 1u);
  h.Set(VellumHeader("z", {"4"}));
  EXPECT_EQ(*h.GetValue("z"), "4");
  h.AppendValues("m", {"a", "b"});
  EXPECT_EQ(h.GetAllHeadersAsMap()["m"], (V{"a", "b"}));

  VellumHeader empty("e", {});
  EXPECT_EQ(empty.GetValue().error().Text(), "header values empty");
  EXPECT_EQ(empty.GetWinningValue().error().Text(), "header values empty");
  empty.SetHeaderName("MiXed");
  EXPECT_EQ(empty.GetHeaderName(), "mixed");
}

TEST(VellumHeadersTest, SubTreeMatchesWholeWordsAndSharesHeaders) {
  VellumHeaders h;
  h.AppendValue("qv-vellum", "1");
  h.AppendValue("qv-vellumx", "2");
  h.AppendValue("qv-vellum-content-type", "3");
  auto sub = h.GetSubTree("qv-vellum");
  ASSERT_TRUE(sub.has_value());
  std::vector<std::string> names;
  for (const auto& x : sub->GetAllHeaders()) names.push_back(x->GetHeaderName());
  EXPECT_THAT(names, ElementsAre("qv-vellum", "qv-vellum-content-type"));
  (*sub->Get("qv-vellum"))->AppendValue("shared");
  EXPECT_EQ((*h.Get("qv-vellum"))->GetHeaderValues(), (V{"shared", "1"}));
  EXPECT_EQ(h.GetSubTree("qv-sluice").error().Text(), "subtree not found for prefix: qv-sluice");
}

}  // namespace
}  // namespace orvix::vellum
