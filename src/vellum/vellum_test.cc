/*
 * Tests the Vellum envelope: parsing of the text form and its refusals, payload sharing with the
 * parsed buffer, serialization and round trips, and the ordering rules of appending, setting and
 * deleting headers. It also covers case handling, sub-trees that share headers, deep copies, and
 * CheckHeaders accepting exactly what Parse(Serialize(m)) returns unchanged. Pairs turns a
 * collection into names and values in list order, so expectations check order as well as content.
 */
#include "vellum/vellum.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vellum/headers.h"

namespace orvix::vellum {
namespace {

using ::testing::ElementsAre;
using V = std::vector<std::string>;

// Unlike GetAllHeadersAsMap, keeps list order, so tests can check where each header sits.
std::vector<std::pair<std::string, V>> Pairs(const VellumHeaders& h) {
  std::vector<std::pair<std::string, V>> out;
  for (const auto& header : h.GetAllHeaders()) {
    out.emplace_back(header.GetHeaderName(), header.GetHeaderValues());
  }
  return out;
}

TEST(VellumParseTest, Cases) {
  // In "no headers" the single leading line feed ends the block, so the later "\n\n" is payload.
  // In "binary payload" only the first "\n\n" ends the block, and the NUL and the following line
  // feeds are payload.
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
  // Get ignores case, and the winning value is the first line's, "1", because the values of later
  // lines sit behind it.
  auto winning = Parse("a:1\na:2\n\n")->Headers.Get("A");
  ASSERT_TRUE(winning.has_value());
  EXPECT_EQ(*(*winning)->GetWinningValue(), "1");
}

TEST(VellumParseTest, Rejects) {
  // None of these texts has a "\n\n" or a leading line feed: empty input, no blank line, CRLF line
  // ends, and a single word.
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
  // "k:v\n\n" is five bytes, so the payload starts five bytes into the input, pointing into it
  // rather than into a copy.
  EXPECT_EQ(m->Message.view().data(), input->data() + 5);
  EXPECT_EQ(m->Message.size(), size_t{1} << 20);
  input.reset();  // the message keeps the bytes alive
  EXPECT_EQ(m->Message.view().back(), 'x');
}

TEST(VellumSerializeTest, FormatAndRoundTrip) {
  VellumMessage m;
  m.Headers.AppendValue(kContentType, "otel-metrics");
  m.Message = Payload(std::string("abc"));
  // One header value gives "name:value\n", then the blank line, then the payload.
  EXPECT_EQ(Serialize(m), "qv-vellum-content-type:otel-metrics\n\nabc");

  // Two values of b, a value with an inner space, and a payload starting with a line feed all come
  // back byte for byte.
  const std::string text = "b:1\nb:2\na:x y\n\n\npayload";
  auto parsed = Parse(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(Serialize(*parsed), text);
  // An empty message still has the blank line that ends its header block.
  EXPECT_EQ(Serialize(VellumMessage{}), "\n");
}

TEST(VellumHeadersTest, AppendSetDelete) {
  VellumHeaders h;
  // Names are lower-cased on entry, so "X-Y" and "x-y" make one header, with the later value "2"
  // in front.
  h.AppendValue("X-Y", "1");
  h.AppendValue("x-y", "2");
  h.AppendValue("z", "3");
  // Each new name went to the front, and z was added last, so it leads.
  EXPECT_EQ(Pairs(h), (std::vector<std::pair<std::string, V>>{{"z", {"3"}}, {"x-y", {"2", "1"}}}));
  EXPECT_EQ(h.GetValue("x-y").error().Text(), "header has multiple values");
  EXPECT_EQ(*h.GetValue("Z"), "3");
  EXPECT_EQ(h.GetValue("w").error().Text(), "can't get header value: w");
  h.Delete("X-Y");  // names are lower case: nothing deleted
  EXPECT_EQ(h.size(), 2u);
  h.Delete("x-y");
  EXPECT_EQ(h.size(), 1u);
  // Set removes z and appends the replacement at the front.
  h.Set(VellumHeader("z", {"4"}));
  EXPECT_EQ(*h.GetValue("z"), "4");
  // Values appended together keep their order.
  h.AppendValues("m", {"a", "b"});
  EXPECT_EQ(h.GetAllHeadersAsMap()["m"], (V{"a", "b"}));

  // A header may be built with no values; both getters then report the same error.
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
  for (const auto& x : sub->GetAllHeaders()) names.push_back(x.GetHeaderName());
  // Each AppendValue put its name at the front, giving content-type, vellumx, vellum; the sub-tree
  // walks that from the front and reverses it, and vellumx is no whole-word match.
  EXPECT_THAT(names, ElementsAre("qv-vellum", "qv-vellum-content-type"));
  // The sub-tree holds the same header objects, so the new value shows in h, in front of "1".
  sub->AppendValue("qv-vellum", "shared");
  EXPECT_EQ((*h.Get("qv-vellum"))->GetHeaderValues(), (V{"shared", "1"}));
  // A new name goes only into the sub-tree's own list and index.
  sub->AppendValue("qv-vellum-new", "only in the sub-tree");
  EXPECT_FALSE(h.Get("qv-vellum-new"));
  EXPECT_EQ(h.GetSubTree("qv-sluice").error().Text(), "subtree not found for prefix: qv-sluice");
}

TEST(VellumHeadersTest, CopiesAreDeep) {
  VellumHeaders original;
  original.AppendValue("a", "1");
  original.AppendValue("b", "2");
  const auto before = Pairs(original);

  // copy gets its own header objects, so none of the changes below reach original.
  VellumHeaders copy = original;
  copy.AppendValue("a", "changed");
  copy.AppendValue("c", "new");
  // Set moves b to the front, ahead of c, giving b, c, a.
  copy.Set(VellumHeader("b", {"set"}));
  VellumHeaders assigned;
  assigned.AppendValue("x", "old");
  // Assignment drops the earlier header x and copies original; deleting a then leaves only b.
  assigned = original;
  assigned.Delete("a");
  VellumMessage message{original, Payload(std::string("p"))};
  // Copying a message copies its headers deeply as well, so appending to b in the copy leaves
  // message alone.
  VellumMessage message_copy = message;
  message_copy.Headers.AppendValue("b", "3");

  EXPECT_EQ(Pairs(original), before);
  EXPECT_EQ(Pairs(message.Headers), before);
  EXPECT_EQ(Pairs(copy), (std::vector<std::pair<std::string, V>>{
                             {"b", {"set"}}, {"c", {"new"}}, {"a", {"changed", "1"}}}));
  EXPECT_EQ(Pairs(assigned), (std::vector<std::pair<std::string, V>>{{"b", {"2"}}}));
  EXPECT_FALSE(assigned.Get("x"));
  // A fresh copy compares equal, while the changed copy does not.
  EXPECT_EQ(VellumHeaders(original), original);
  EXPECT_FALSE(copy == original);

  // A copy of a sub-tree is deep as well.
  auto sub = original.GetSubTree("a");
  ASSERT_TRUE(sub.has_value());
  // The sub-tree shares original's headers, yet copying it builds new ones, so original's a stays
  // "1".
  VellumHeaders sub_copy = *sub;
  sub_copy.AppendValue("a", "x");
  EXPECT_EQ(*original.GetValue("a"), "1");
}

TEST(VellumHeadersTest, ManyHeadersKeepOrderThroughEveryOperation) {
  // Many names, then deletions, re-additions and replacements: the list stays ordered and every
  // name is found again.
  constexpr int kNames = 5000;
  VellumHeaders h;
  // Every name goes to the front, so the list reads h4999 down to h0.
  for (int i = 0; i < kNames; ++i) h.AppendValue("h" + std::to_string(i), std::to_string(i));
  // Deleting the even names leaves the 2500 odd ones.
  for (int i = 0; i < kNames; i += 2) h.Delete("h" + std::to_string(i));
  // Set lower-cases "H1" to "h1", deletes the existing header and appends the new one at the
  // front. The values i = 1, 5, ..., 4997 move 1250 headers, and h4997, set last, ends up first.
  for (int i = 1; i < kNames; i += 4) h.Set(VellumHeader("H" + std::to_string(i), {"set"}));
  // h0 was deleted, so it returns as a new name at the very front, for 2500 + 1 names.
  h.AppendValue("h0", "again");
  std::vector<std::string> names;
  for (const auto& x : h.GetAllHeaders()) names.push_back(x.GetHeaderName());
  ASSERT_EQ(names.size(), size_t{kNames / 2 + 1});
  EXPECT_EQ(names.front(), "h0");
  // Replaced headers moved to the front, newest first; the others keep their order behind.
  EXPECT_EQ(names[1], "h" + std::to_string(kNames - 3));
  // The headers not replaced keep their order behind: h4999, h4995, ..., h3.
  EXPECT_EQ(names.back(), "h3");
  EXPECT_EQ(*h.GetValue("h4997"), "set");
  EXPECT_EQ(*h.GetValue("h4999"), "4999");
  EXPECT_FALSE(h.Get("h2"));
  // Serialize and Parse keep all 2501 names in order.
  auto text = Serialize({h, Payload()});
  auto parsed = Parse(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Headers, h);
}

TEST(VellumCheckHeadersTest, RefusesWhatTheTextFormWouldChange) {
  struct Case {
    std::string name;
    V values;
    std::string error;  // empty: accepted
  };
  // The accepted cases show that control bytes and CR inside a value, an empty value, a colon in a
  // value and an empty name all survive the text form.
  std::vector<Case> cases = {
      {"qv-vellum-content-type",
       {"otel-metrics", "", "a b", "x:y", "tab\tinside", "ctl\x01 and cr\r inside"},
       ""},
      {"", {"a name may be empty"}, ""},
      {"a:b", {"v"}, "invalid header name \"a:b\": it holds a colon"},
      {"a\nb", {"v"}, "invalid header name \"a\\nb\": it holds a line feed"},
      {"\n", {"v"}, "invalid header name \"\\n\": it holds a line feed"},
      {"k", {}, "header \"k\" has no value"},
      {"k", {"ok", "two\nlines"}, "invalid value of header \"k\": it holds a line feed"},
      {"k", {"\n"}, "invalid value of header \"k\": it holds a line feed"},
      {"k", {" lead"}, "invalid value of header \"k\": white space at its start or end"},
      {"k", {"trail\t"}, "invalid value of header \"k\": white space at its start or end"},
      {"k", {"cr\r"}, "invalid value of header \"k\": white space at its start or end"},
  };
  for (const auto& c : cases) {
    VellumMessage m;
    m.Headers.AppendValue("before", "1");
    // With an empty values list the header is still added, with no values, and CheckHeaders
    // refuses it.
    m.Headers.AppendValues(c.name, c.values);
    // Blank lines in the payload check that only the first "\n\n" ends the header block.
    m.Message = Payload(std::string("\n\npayload"));
    auto s = CheckHeaders(m.Headers);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
      auto back = Parse(Serialize(m));
      ASSERT_TRUE(back.has_value()) << c.name;
      // Equality checks list order too, so accepted headers come back in place.
      EXPECT_EQ(*back, m) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace orvix::vellum
