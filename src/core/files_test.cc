/*
 * Checks ReadFile and Sha256OfFile on a 200,000-byte file, comparing the streamed digest with the
 * one-shot Sha256Hex of the same bytes. A second test checks that both calls report a missing file
 * with the same "open" text and ENOENT.
 */
#include "core/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/test_support.h"

namespace orvix::core {
namespace {

TEST(FilesTest, WholeFileAndItsDigestAcrossManyPieces) {
  testing::ScratchDir dir;
  const std::string path = dir.path() + "/f";
  std::string content;
  // The bytes repeat the alphabet, 'a' + i % 26.
  for (int i = 0; i < 200'000; ++i) content += static_cast<char>('a' + i % 26);
  std::ofstream(path, std::ios::binary) << content;

  auto read = ReadFile(path);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, content);
  auto digest = Sha256OfFile(path);
  ASSERT_TRUE(digest) << digest.error().Text();
  EXPECT_EQ(digest->size, content.size());
  // Streaming in pieces must give the same digest as hashing the buffer at once.
  EXPECT_EQ(digest->sha256, Sha256Hex(content));
}

TEST(FilesTest, MissingFileKeepsItsErrno) {
  auto read = ReadFile("/nonexistent/f");
  auto digest = Sha256OfFile("/nonexistent/f");
  ASSERT_FALSE(read);
  ASSERT_FALSE(digest);
  // Both results must carry the same error shape.
  for (const base::Error& err : {read.error(), digest.error()}) {
    EXPECT_THAT(err.Text(), ::testing::StartsWith("open /nonexistent/f: "));
    EXPECT_EQ(err.Errno(), ENOENT);
  }
}

}  // namespace
}  // namespace orvix::core
