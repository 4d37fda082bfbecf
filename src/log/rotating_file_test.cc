/*
 * Tests for RotatingFile that run against a fresh temporary directory and a FakeClock, so rotated
 * names are predictable from the start time plus whatever each test advances. Each test writes or
 * rotates, then lets the background clean-up finish before inspecting the directory, either
 * through WaitIdle or by destroying the RotatingFile. Parameterized suites cover the size
 * boundary, retention by count and by age, and oversized single writes, with PrintTo naming each
 * case.
 */
#include "log/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvix::log {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// The fake clock starts at 2023-11-14T22:13:20Z.
constexpr std::string_view kStart = "2023-11-14T22-13-20.000";

// Builds the name RotatedName produces for the live file orvixclient.log: stem, a dash, the time,
// ".log", then an optional ".gz".
std::string Rotated(std::string_view time, std::string_view suffix = "") {
  return "orvixclient-" + std::string(time) + ".log" + std::string(suffix);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Returns a marker string instead of failing when the file cannot be opened, so the comparison
// fails with a readable value; the loop stops at end of data (0) or on an error (negative).
std::string Gunzip(const fs::path& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// A failed stat gives 0, which no test expects; the mask keeps only the permission and special
// bits.
unsigned Mode(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place, so each test gets its own directory; TearDown removes it
  // with an error_code so a failure there never throws.
  void SetUp() override {
    char tmpl[] = "/tmp/rotating_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "orvixclient.log";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // One megabyte by default, a maximum of 1048576 bytes, with compression on and no count or age
  // limit.
  RotatingFileOptions Options(int64_t max_size_mb = 1) const {
    return RotatingFileOptions{.path = path_.string(), .max_size_mb = max_size_mb};
  }

  // Sorted through a set so ElementsAre can check order; rotated names sort before
  // "orvixclient.log" because '-' comes before '.', and a ".gz" name sorts after its plain form.
  std::vector<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return {names.begin(), names.end()};
  }

  base::FakeClock clock_;
  fs::path dir_;
  fs::path path_;
};

// The live file is opened lazily by Write, so constructing the object alone leaves the directory
// empty.
TEST_F(RotatingFileTest, CreatesFileReadableByOwnerOnly) {
  RotatingFile file(Options(), clock_);
  EXPECT_THAT(Names(), IsEmpty());  // nothing until the first write

  ASSERT_TRUE(file.Write("hello\n"));

  EXPECT_EQ(ReadFile(path_), "hello\n");
  EXPECT_EQ(Mode(path_), 0600u);
}

// The existing file is opened for append, and the creation mode only applies to new files, so its
// 0640 survives.
TEST_F(RotatingFileTest, ContinuesExistingFileAndKeepsItsMode) {
  WriteFile(path_, "old\n");
  fs::permissions(path_, fs::perms(0640));
  {
    RotatingFile file(Options(), clock_);
    ASSERT_TRUE(file.Write("new\n"));
  }
  EXPECT_EQ(ReadFile(path_), "old\nnew\n");
  EXPECT_EQ(Mode(path_), 0640u);
  EXPECT_THAT(Names(), ElementsAre("orvixclient.log"));
}

// 1048566 existing bytes plus 11 gives 1048577, one over the maximum, so this write rotates at the
// unadvanced clock time kStart.
TEST_F(RotatingFileTest, ExistingSizeCountsTowardsMaximum) {
  WriteFile(path_, std::string(1048576 - 10, 'o'));
  RotatingFileOptions options = Options();
  options.compress = false;
  RotatingFile file(options, clock_);

  ASSERT_TRUE(file.Write(std::string(11, 'n')));
  file.WaitIdle();

  EXPECT_THAT(Names(), ElementsAre(Rotated(kStart), "orvixclient.log"));
  EXPECT_EQ(ReadFile(path_), std::string(11, 'n'));
}

// first and second are the sizes of two consecutive writes; rotates says whether the second one
// moves the first aside.
struct BoundaryCase {
  const char* name;
  size_t first;
  size_t second;
  bool rotates;
};
void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << c.name; }

class RotatingFileBoundaryTest : public RotatingFileTest,
                                 public ::testing::WithParamInterface<BoundaryCase> {};

// The rotation happens on the second write, after the clock has moved 1234 ms, so the rotated name
// ends in 21.234 rather than 20.000.
TEST_P(RotatingFileBoundaryTest, RotatesOnlyWhenWriteWouldExceedMaximum) {
  const BoundaryCase& c = GetParam();
  RotatingFileOptions options = Options();
  options.compress = false;
  RotatingFile file(options, clock_);
  const std::string first(c.first, 'a');
  const std::string second(c.second, 'b');

  ASSERT_TRUE(file.Write(first));
  clock_.Advance(std::chrono::milliseconds(1234));
  ASSERT_TRUE(file.Write(second));
  file.WaitIdle();

  if (c.rotates) {
    const std::string rotated = Rotated("2023-11-14T22-13-21.234");
    EXPECT_THAT(Names(), ElementsAre(rotated, "orvixclient.log"));
    EXPECT_EQ(ReadFile(dir_ / rotated), first);
    EXPECT_EQ(ReadFile(path_), second);
  } else {
    EXPECT_THAT(Names(), ElementsAre("orvixclient.log"));
    EXPECT_EQ(ReadFile(path_), first + second);
  }
}

// Rotation needs the total to exceed the maximum: 524288 + 524288 is exactly 1048576 and stays in
// one file, while 524289 or a further single byte after a full file rotates.
INSTANTIATE_TEST_SUITE_P(, RotatingFileBoundaryTest,
                         ::testing::Values(BoundaryCase{"Fits", 1000, 2000, false},
                                           BoundaryCase{"FillsExactly", 524288, 524288, false},
                                           BoundaryCase{"OneByteOver", 524288, 524289, true},
                                           BoundaryCase{"FullThenOne", 1048576, 1, true}),
                         [](const auto& info) { return info.param.name; });

// Compress copies the mode with fchmod, so the umask cannot narrow 0640 on the .gz.
TEST_F(RotatingFileTest, RotatedFileIsCompressedWithItsMode) {
  WriteFile(path_, "first\n");
  fs::permissions(path_, fs::perms(0640));
  RotatingFile file(Options(), clock_);

  clock_.Advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(file.Rotate());
  ASSERT_TRUE(file.Write("second\n"));
  file.WaitIdle();

  const std::string gz = Rotated("2023-11-14T22-13-20.005", ".gz");
  EXPECT_THAT(Names(), ElementsAre(gz, "orvixclient.log"));
  EXPECT_EQ(Gunzip(dir_ / gz), "first\n");
  EXPECT_EQ(Mode(dir_ / gz), 0640u);
  EXPECT_EQ(ReadFile(path_), "second\n");
}

// The destructor requests a stop, but Run still drains pending work, so the compression scheduled
// by Rotate finishes before the object is gone.
TEST_F(RotatingFileTest, DestructorFinishesPendingCompression) {
  {
    RotatingFile file(Options(), clock_);
    ASSERT_TRUE(file.Write("entry\n"));
    ASSERT_TRUE(file.Rotate());
  }
  EXPECT_THAT(Names(), ElementsAre(Rotated(kStart, ".gz"), "orvixclient.log"));
  EXPECT_EQ(Gunzip(dir_ / Rotated(kStart, ".gz")), "entry\n");
}

// Both rotations happen at the same clock instant; RotatedPath finds the .000 name taken and moves
// the second to .001.
TEST_F(RotatingFileTest, RotationsInOneMillisecondKeepEveryFile) {
  RotatingFileOptions options = Options();
  options.compress = false;
  RotatingFile file(options, clock_);

  ASSERT_TRUE(file.Write("a"));
  ASSERT_TRUE(file.Rotate());
  ASSERT_TRUE(file.Write("b"));
  ASSERT_TRUE(file.Rotate());
  file.WaitIdle();

  const std::string second = Rotated("2023-11-14T22-13-20.001");
  EXPECT_THAT(Names(), ElementsAre(Rotated(kStart), second, "orvixclient.log"));
  EXPECT_EQ(ReadFile(dir_ / Rotated(kStart)), "a");
  EXPECT_EQ(ReadFile(dir_ / second), "b");
}

// Files in the directory that are not rotated files of this log.
const std::vector<std::string> kUnrelated = {
    "other.txt",
    "orvixclient.log.1",
    "orvixclient-garbage.log",
    "orvixclient-2023-13-01T00-00-00.000.log",  // no month 13
    "orvixclient-2023-11-14T19-13-20.000.txt",
    "orvixclient-2023-11-14T19-13-20.000.log.gz.tmp",
    "other-2023-11-14T19-13-20.000.log",
};

// kept lists the pre-existing names expected to survive, alongside the unrelated files and the
// test's own rotation.
struct RetentionCase {
  const char* name;
  int max_count;
  int max_age_days;
  std::vector<std::string> existing;
  std::vector<std::string> kept;  // besides the file rotated by the test
};
void PrintTo(const RetentionCase& c, std::ostream* os) { *os << c.name; }

class RotatingFileRetentionTest : public RotatingFileTest,
                                  public ::testing::WithParamInterface<RetentionCase> {};

TEST_P(RotatingFileRetentionTest, DeletesByCountAndAgeFromTheNameTime) {
  const RetentionCase& c = GetParam();
  for (const auto& name : c.existing) WriteFile(dir_ / name, name);
  for (const auto& name : kUnrelated) WriteFile(dir_ / name, name);
  RotatingFileOptions options = Options();
  options.max_count = c.max_count;
  options.max_age_days = c.max_age_days;
  options.compress = false;
  RotatingFile file(options, clock_);

  // Advancing one second makes the test's rotated file 22-13-21.000, the newest, so it always
  // takes the first place in the count.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(file.Write("x"));
  ASSERT_TRUE(file.Rotate());
  file.WaitIdle();

  std::vector<std::string> want = c.kept;
  want.insert(want.end(), kUnrelated.begin(), kUnrelated.end());
  want.push_back(Rotated("2023-11-14T22-13-21.000"));
  want.push_back("orvixclient.log");
  EXPECT_THAT(Names(), UnorderedElementsAreArray(want));
}

// With the test's file counted first, count two keeps the 21-13 time (plain and .gz share one time
// and count once), and count one keeps nothing from this list.
const std::vector<std::string> kByHour = {
    Rotated("2023-11-14T21-13-20.000"),         // a plain file and its compressed form
    Rotated("2023-11-14T21-13-20.000", ".gz"),  // count once
    Rotated("2023-11-14T20-13-20.000", ".gz"),
    Rotated("2023-11-14T19-13-20.000"),
};

// Ages are measured from 22:13:21: the seven-day cutoff is 2023-11-07T22:13:21, so 23-13-20 stays
// and 21-13-20 goes; with one day, 2023-11-13T22-13-20 is one second past the cutoff and goes.
const std::vector<std::string> kByDay = {
    Rotated("2023-11-13T22-13-20.000"),         // 1 day old
    Rotated("2023-11-07T23-13-20.000", ".gz"),  // 6 days 23 hours
    Rotated("2023-11-07T21-13-20.000"),         // 7 days 1 hour
    Rotated("2023-10-15T22-13-20.000", ".gz"),  // 30 days
};

// CountAndAge applies both limits: count two keeps the test's file and kByDay[0], dropping
// kByDay[1] even though it is within seven days.
INSTANTIATE_TEST_SUITE_P(
    , RotatingFileRetentionTest,
    ::testing::Values(RetentionCase{"CountZeroKeepsAll", 0, 0, kByHour, kByHour},
                      RetentionCase{"CountTwo", 2, 0, kByHour, {kByHour[0], kByHour[1]}},
                      RetentionCase{
                          "CountThree", 3, 0, kByHour, {kByHour[0], kByHour[1], kByHour[2]}},
                      RetentionCase{"CountOne", 1, 0, kByHour, {}},
                      RetentionCase{"AgeZeroKeepsAll", 0, 0, kByDay, kByDay},
                      RetentionCase{"AgeSevenDays", 0, 7, kByDay, {kByDay[0], kByDay[1]}},
                      RetentionCase{"AgeOneDay", 0, 1, kByDay, {}},
                      RetentionCase{"CountAndAge", 2, 7, kByDay, {kByDay[0]}}),
    [](const auto& info) { return info.param.name; });

// With max_count 2, the newest is the file rotated at kStart, then the newer directory, which
// Compress cannot turn into a .gz; the older directory is beyond the count and unlink fails on it.
TEST_F(RotatingFileTest, BackgroundFailuresAreSkipped) {
  // Directories named like rotated files can be neither compressed (the newer one, within the
  // count) nor removed (the older one, beyond it).
  const std::string newer = Rotated("2023-11-14T20-13-20.000");
  const std::string older = Rotated("2023-11-14T19-13-20.000");
  fs::create_directory(dir_ / newer);
  fs::create_directory(dir_ / older);
  RotatingFileOptions options = Options();
  options.max_count = 2;
  RotatingFile file(options, clock_);

  ASSERT_TRUE(file.Write("entry\n"));
  ASSERT_TRUE(file.Rotate());
  file.WaitIdle();
  ASSERT_TRUE(file.Write("more\n"));

  // No .gz.tmp remains because Compress removes its temporary on failure, and the write after
  // WaitIdle shows these failures leave the writer working.
  EXPECT_THAT(Names(), ElementsAre(older, newer, Rotated(kStart, ".gz"), "orvixclient.log"));
  EXPECT_EQ(Gunzip(dir_ / Rotated(kStart, ".gz")), "entry\n");
}

// error holds the exact expected message text.
struct OversizeCase {
  const char* name;
  size_t length;
  const char* error;  // empty when the write succeeds
};
void PrintTo(const OversizeCase& c, std::ostream* os) { *os << c.name; }

class RotatingFileOversizeTest : public RotatingFileTest,
                                 public ::testing::WithParamInterface<OversizeCase> {};

TEST_P(RotatingFileOversizeTest, SingleWriteLargerThanMaximumFails) {
  const OversizeCase& c = GetParam();
  RotatingFile file(Options(1), clock_);

  auto status = file.Write(std::string(c.length, 'z'));

  // On failure the directory stays empty, showing the size check happens before the file is
  // opened.
  if (std::string_view(c.error).empty()) {
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(fs::file_size(path_), c.length);
  } else {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), c.error);
    EXPECT_THAT(Names(), IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    , RotatingFileOversizeTest,
    ::testing::Values(
        OversizeCase{"Maximum", 1048576, ""},
        OversizeCase{"OneOver", 1048577, "write length 1048577 exceeds maximum file size 1048576"},
        OversizeCase{"TwoMb", 2097152, "write length 2097152 exceeds maximum file size 1048576"}),
    [](const auto& info) { return info.param.name; });

// Zero becomes 104857600 bytes, so 4 MB fits in one file, where a 1 MB maximum would reject each 2
// MB write outright.
TEST_F(RotatingFileTest, ZeroMaxSizeMeansHundredMegabytes) {
  RotatingFile file(Options(0), clock_);
  const std::string two_mb(2 * 1048576, 'm');

  ASSERT_TRUE(file.Write(two_mb));
  ASSERT_TRUE(file.Write(two_mb));
  file.WaitIdle();

  EXPECT_THAT(Names(), ElementsAre("orvixclient.log"));
  EXPECT_EQ(fs::file_size(path_), 2 * two_mb.size());
}

// 2000 lines of 1002 bytes each exceed one megabyte, forcing rotations whose names, at a clock
// that never moves, are spread out one millisecond at a time by RotatedPath.
TEST_F(RotatingFileTest, ConcurrentWritesLoseNoEntry) {
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  {
    RotatingFile file(Options(1), clock_);
    std::vector<std::jthread> writers;
    // The writer threads are declared after the file, so they are joined before the RotatingFile
    // destructor runs.
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&file, t] {
        for (int i = 0; i < kLines; ++i) {
          std::string line = std::to_string(t) + " " + std::string(1000, 'w') + "\n";
          EXPECT_TRUE(file.Write(line));
        }
      });
    }
  }
  // Counts lines per writer by the thread digit each line starts with.
  std::map<char, int> lines;
  int rotated = 0;
  for (const auto& name : Names()) {
    std::string content = name.ends_with(".gz") ? Gunzip(dir_ / name) : ReadFile(dir_ / name);
    if (name != "orvixclient.log") {
      ++rotated;
      EXPECT_TRUE(name.ends_with(".gz")) << name;
      EXPECT_LE(content.size(), 1048576u);
    }
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
      // Every line must be whole: the digit, a space and 1000 characters, with getline dropping
      // the newline; an interleaved write would change this length.
      ASSERT_EQ(line.size(), 1002u);
      ++lines[line[0]];
    }
  }
  EXPECT_GE(rotated, 1);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(lines['0' + t], kLines) << t;
}

}  // namespace
}  // namespace orvix::log
