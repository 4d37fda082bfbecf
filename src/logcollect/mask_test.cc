/*
 * Feeds text in pieces of every size, so that secrets fall across each possible piece boundary.
 */
#include "logcollect/mask.h"

#include <gtest/gtest.h>

namespace orvix::logcollect {
namespace {

std::string MaskInPieces(const std::vector<std::string>& secrets, const std::string& text,
                         size_t piece) {
  StreamMasker m(secrets);
  std::string out;
  for (size_t i = 0; i < text.size(); i += piece) m.Feed(text.substr(i, piece), out);
  m.Finish(out);
  return out;
}

TEST(StreamMaskerTest, MasksAcrossEveryBoundary) {
  const std::string token = "tok-0123456789";
  const std::string text = "a " + token + " b " + token + token + " c tok-01 " + token;
  const std::string want = "a [***] b [***][***] c tok-01 [***]";
  // The partial token "tok-01" must pass through unmasked.
  for (size_t piece = 1; piece <= text.size(); ++piece) {
    EXPECT_EQ(MaskInPieces({token}, text, piece), want) << piece;
  }
}

TEST(StreamMaskerTest, SeveralSecretsTheLongerFirst) {
  // The empty secret is ignored, and "abcdef" wins over "abc" at the same position.
  EXPECT_EQ(MaskInPieces({"abc", "abcdef", ""}, "xabcdefyabcz", 2), "x[***]y[***]z");
  EXPECT_EQ(MaskInPieces({}, "nothing to do", 3), "nothing to do");
  EXPECT_EQ(MaskInPieces({"secret"}, "", 3), "");
  // Text shorter than the secret is held back until Finish passes it on.
  EXPECT_EQ(MaskInPieces({"secret"}, "secre", 1), "secre");
}

}  // namespace
}  // namespace orvix::logcollect
