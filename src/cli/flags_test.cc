/*
 * Tests FlagSet and the ParseBool and ParseInt helpers, mostly by tables. Each case builds a fresh
 * Fixture, so no parse state, bound value or captured output carries over to the next case. After
 * parsing, a case checks the bound variables, Args() and the captured output. The fixture's usage
 * printer writes one fixed line, so an expected output of "message, newline, that line" shows the
 * message came first and the usage was printed once. Tests that need other options build their own
 * FlagSet and point its output at a local stream.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"

namespace orvix::cli {
namespace {

using Args = std::vector<std::string>;

// A parser with one option of every type, its output captured.
struct Fixture {
  // Each registration writes its default into the bound variable at once, overwriting the member
  // initialisers below. Output and usage are set in the body, after every member, including out,
  // has been constructed.
  Fixture() {
    flags.StringVar(&str, "name", "def", "a text");
    flags.IntVar(&num, "count", 7, "a number");
    flags.BoolVar(&on, "verbose", false, "a switch");
    flags.SetOutput(&out);
    // A fixed usage line keeps the expected outputs short and independent of the registered
    // options and their defaults.
    flags.SetUsage([](std::ostream& o) { o << "  cmd usage line\n"; });
  }

  std::string str;
  int num = 0;
  // Starts true so that RegistrationSetsDefaults can tell BoolVar really wrote its false default.
  bool on = true;
  FlagSet flags{"cmd"};
  std::ostringstream out;
};

TEST(FlagSetTest, RegistrationSetsDefaults) {
  Fixture f;
  EXPECT_EQ(f.str, "def");
  EXPECT_EQ(f.num, 7);
  EXPECT_FALSE(f.on);
  ASSERT_NE(f.flags.Lookup("name"), nullptr);
  EXPECT_EQ(f.flags.Lookup("name")->default_value(), "def");
  EXPECT_EQ(f.flags.Lookup("count")->usage(), "a number");
  EXPECT_EQ(f.flags.Lookup("missing"), nullptr);
}

TEST(FlagSetTest, AcceptsEveryOptionSyntax) {
  struct Case {
    Args args;
    std::string str;
    int num;
    bool on;
    Args rest;
  };
  // Among these cases, "-name=" and "-name" "" both store an empty string. "-name" "-count" stores
  // "-count", because a string option always takes the next argument. "010" has a leading 0, so it
  // is octal 8. With "-name" given twice, the later value overwrites the earlier one.
  const Case cases[] = {
      {{}, "def", 7, false, {}},
      {{"-name", "x"}, "x", 7, false, {}},
      {{"-name=x"}, "x", 7, false, {}},
      {{"--name", "x"}, "x", 7, false, {}},
      {{"--name=x"}, "x", 7, false, {}},
      {{"-name="}, "", 7, false, {}},
      {{"-name", ""}, "", 7, false, {}},
      {{"-name=a=b"}, "a=b", 7, false, {}},
      {{"-name", "-count"}, "-count", 7, false, {}},  // a value may look like an option
      {{"-count", "12"}, "def", 12, false, {}},
      {{"-count=-3"}, "def", -3, false, {}},
      {{"--count", "0x10"}, "def", 16, false, {}},
      {{"-count", "010"}, "def", 8, false, {}},
      {{"-count", "0b101"}, "def", 5, false, {}},
      {{"-count", "+4"}, "def", 4, false, {}},
      {{"-verbose"}, "def", 7, true, {}},
      {{"--verbose"}, "def", 7, true, {}},
      {{"-name", "a", "-count", "2", "-verbose"}, "a", 2, true, {}},
      {{"-name", "a", "-name", "b"}, "b", 7, false, {}},  // the last one wins
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.flags.Parse(c.args).ok()) << ::testing::PrintToString(c.args) << f.out.str();
    EXPECT_TRUE(f.flags.Parsed());
    EXPECT_EQ(f.str, c.str) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.num, c.num) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.on, c.on) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.flags.Args(), c.rest) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.out.str(), "") << ::testing::PrintToString(c.args);
  }
}

TEST(FlagSetTest, BooleansTakeAValueOnlyAfterAnEqualsSign) {
  struct Case {
    std::string arg;
    bool want;
  };
  const Case cases[] = {
      {"-verbose=true", true},    {"-verbose=True", true},   {"-verbose=TRUE", true},
      {"-verbose=t", true},       {"-verbose=T", true},      {"-verbose=1", true},
      {"-verbose=false", false},  {"-verbose=False", false}, {"-verbose=FALSE", false},
      {"-verbose=f", false},      {"-verbose=F", false},     {"-verbose=0", false},
      {"--verbose=false", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Starting from the opposite of the expected value makes each case prove that the parse wrote
    // the variable, not that it kept a leftover value.
    f.on = !c.want;
    ASSERT_TRUE(f.flags.Parse({c.arg}).ok()) << c.arg;
    EXPECT_EQ(f.on, c.want) << c.arg;
    EXPECT_TRUE(f.flags.WasSet("verbose")) << c.arg;
  }
  // The argument after a boolean is never its value.
  Fixture f;
  // "-verbose" alone switches the option on. "false" is then the first non-option, so parsing
  // stops there and "-count" "3" stay unparsed; num keeps its default 7.
  ASSERT_TRUE(f.flags.Parse({"-verbose", "false", "-count", "3"}).ok());
  EXPECT_TRUE(f.on);
  EXPECT_EQ(f.num, 7);
  EXPECT_EQ(f.flags.Args(), (Args{"false", "-count", "3"}));
}

TEST(FlagSetTest, StopsAtTheFirstNonOption) {
  struct Case {
    Args args;
    Args rest;
    std::string str;
  };
  // Only the first "--" is consumed; a second one is an ordinary remaining argument. An empty
  // string is not an option either, so it stops parsing and is kept.
  const Case cases[] = {
      {{"pos", "-name", "x"}, {"pos", "-name", "x"}, "def"},
      {{"-name", "x", "pos", "-verbose"}, {"pos", "-verbose"}, "x"},
      {{"-", "-name", "x"}, {"-", "-name", "x"}, "def"},  // a lone dash is an argument
      {{"--", "-name", "x"}, {"-name", "x"}, "def"},      // "--" ends the options, dropped
      {{"-name", "x", "--"}, {}, "x"},
      {{"-name", "x", "--", "--"}, {"--"}, "x"},
      {{"-verbose", "extra"}, {"extra"}, "def"},
      {{""}, {""}, "def"},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.flags.Parse(c.args).ok()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.flags.Args(), c.rest) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.flags.NArg(), c.rest.size());
    EXPECT_EQ(f.str, c.str) << ::testing::PrintToString(c.args);
  }
  Fixture f;
  ASSERT_TRUE(f.flags.Parse({"a", "b"}).ok());
  // Indexing past the end gives an empty string rather than failing, as Arg(2) shows with two
  // remaining arguments.
  EXPECT_EQ(f.flags.Arg(1), "b");
  EXPECT_EQ(f.flags.Arg(2), "");
}

TEST(FlagSetTest, HelpPrintsTheUsageAndReturnsErrHelp) {
  // "--h" and "-help=1" count as help requests too. The help request sits between other options,
  // so the test also checks where parsing stops.
  for (const std::string arg : {"-h", "-help", "--help", "--h", "-help=1"}) {
    Fixture f;
    auto s = f.flags.Parse({"-name", "x", arg, "-count", "3"});
    ASSERT_FALSE(s.ok()) << arg;
    EXPECT_TRUE(s.error().Is(ErrHelp())) << arg;
    // Only the usage is printed for help, with no message line before it, unlike the error cases.
    EXPECT_EQ(f.out.str(), "  cmd usage line\n") << arg;
    // "-count" "3" follows the help request and is never applied, so num stays 7.
    EXPECT_EQ(f.num, 7) << arg;  // parsing stopped at the help request
  }
}

// When the command registers "help" itself, "-help" only sets that option. Parse succeeds and
// prints nothing.
TEST(FlagSetTest, AHelpOptionOfTheCommandIsAnOrdinaryOption) {
  FlagSet flags("cmd");
  std::ostringstream out;
  flags.SetOutput(&out);
  bool* help = flags.Bool("help", false, "");
  ASSERT_TRUE(flags.Parse({"-help"}).ok());
  EXPECT_TRUE(*help);
  EXPECT_EQ(out.str(), "");
}

TEST(FlagSetTest, ReportsErrorsWithTheUsageLine) {
  struct Case {
    Args args;
    std::string message;
  };
  // Error messages always name the option with one dash, even for "--undefined=1". "-count=" fails
  // as an empty number. A leading space is rejected. 99999999999 exceeds the int maximum
  // 2147483647, so it is "value out of range" rather than a parse error. Three dashes and an empty
  // name before "=" are syntax errors.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--undefined=1"}, "flag provided but not defined: -undefined"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"-count"}, "flag needs an argument: -count"},
      {{"-count", "abc"}, "invalid value \"abc\" for flag -count: parse error"},
      {{"-count=12x"}, "invalid value \"12x\" for flag -count: parse error"},
      {{"-count="}, "invalid value \"\" for flag -count: parse error"},
      {{"-count", " 1"}, "invalid value \" 1\" for flag -count: parse error"},
      {{"-count", "99999999999"},
       "invalid value \"99999999999\" for flag -count: value out of range"},
      {{"-verbose=yes"},
       "invalid boolean value \"yes\" for -verbose: parsing \"yes\": invalid syntax"},
      {{"-verbose="}, "invalid boolean value \"\" for -verbose: parsing \"\": invalid syntax"},
      {{"---name"}, "bad flag syntax: ---name"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto s = f.flags.Parse(c.args);
    ASSERT_FALSE(s.ok()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.error().Text(), c.message);
    EXPECT_FALSE(s.error().Is(ErrHelp()));
    EXPECT_EQ(f.out.str(), c.message + "\n  cmd usage line\n");
  }
}

TEST(FlagSetTest, TracksTheOptionsThatWereSet) {
  Fixture f;
  // "-name def" repeats the default value, and "-verbose=false" does too; both still count as set.
  ASSERT_TRUE(f.flags.Parse({"-verbose=false", "-name", "def"}).ok());
  // Set even when given its default value.
  EXPECT_TRUE(f.flags.WasSet("verbose"));
  EXPECT_TRUE(f.flags.WasSet("name"));
  EXPECT_FALSE(f.flags.WasSet("count"));
  EXPECT_FALSE(f.flags.WasSet("undefined"));
  EXPECT_EQ(f.flags.NFlagsSet(), 2u);
  std::vector<std::string> visited;
  f.flags.Visit([&](const Flag& flag) { visited.push_back(flag.name() + "=" + flag.Value()); });
  // Visit goes in name order, so "name" comes before "verbose", and Value() gives the current
  // value as text.
  EXPECT_EQ(visited, (std::vector<std::string>{"name=def", "verbose=false"}));
  std::vector<std::string> all;
  f.flags.VisitAll([&](const Flag& flag) { all.push_back(flag.name()); });
  EXPECT_EQ(all, (std::vector<std::string>{"count", "name", "verbose"}));
}

TEST(FlagSetTest, NoFlagsSetWithOnlyArguments) {
  Fixture f;
  ASSERT_TRUE(f.flags.Parse({"pos", "-name", "x"}).ok());
  EXPECT_EQ(f.flags.NFlagsSet(), 0u);
}

TEST(FlagSetTest, SetMarksTheOption) {
  Fixture f;
  ASSERT_TRUE(f.flags.Set("count", "5").ok());
  EXPECT_EQ(f.num, 5);
  EXPECT_TRUE(f.flags.WasSet("count"));
  // A failed Set returns the bare value error, without the "invalid value" wrapping that Parse
  // adds, and leaves num at the 5 stored before.
  EXPECT_EQ(f.flags.Set("nope", "1").error().Text(), "no such flag -nope");
  EXPECT_EQ(f.flags.Set("count", "x").error().Text(), "parse error");
  EXPECT_EQ(f.num, 5);
}

TEST(FlagSetTest, OwnedVariables) {
  FlagSet flags("owned");
  std::string* s = flags.String("s", "a", "");
  int* i = flags.Int("i", 1, "");
  bool* b = flags.Bool("b", true, "");
  // Fifty more registrations grow the owned deques. The pointers s, i and b were taken before that
  // growth and must still point at the same variables.
  for (int k = 0; k < 50; ++k) flags.String("x" + std::to_string(k), "", "");
  ASSERT_TRUE(flags.Parse({"-s", "z", "-i=9", "-b=false"}).ok());
  EXPECT_EQ(*s, "z");
  EXPECT_EQ(*i, 9);
  EXPECT_FALSE(*b);
}

// A duplicate name is not rejected at registration; it surfaces only when Parse runs, even with no
// arguments.
TEST(FlagSetTest, RedefinedOptionFailsTheParse) {
  FlagSet flags("dup");
  std::ostringstream out;
  flags.SetOutput(&out);
  std::string a, b;
  flags.StringVar(&a, "x", "", "");
  flags.StringVar(&b, "x", "", "");
  auto s = flags.Parse({});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "flag redefined: x");
}

TEST(FlagSetTest, DefaultUsageListsTheOptions) {
  FlagSet flags("start");
  std::ostringstream out;
  flags.SetOutput(&out);
  flags.String("config", "", "Set configuration file path");
  flags.String("dir", "/tmp", "Directory");
  flags.Int("n", 3, "Count");
  flags.Bool("v", false, "Verbose");
  ASSERT_FALSE(flags.Parse({"-h"}).ok());
  // The string and int types follow the name, and the help text goes on the next line after four
  // spaces and a tab. A boolean has no type name, so its help follows a tab on the same line.
  // Defaults appear only when non-zero: "" for config and false for v are omitted, and strings are
  // quoted.
  EXPECT_EQ(out.str(),
            "Usage of start:\n"
            "  -config string\n"
            "    \tSet configuration file path\n"
            "  -dir string\n"
            "    \tDirectory (default \"/tmp\")\n"
            "  -n int\n"
            "    \tCount (default 3)\n"
            "  -v\tVerbose\n");
}

TEST(FlagSetTest, ExitOnErrorEndsTheProcess) {
  // EXPECT_EXIT runs the block in a child process. A help request exits with 0, and an undefined
  // option exits with 2.
  EXPECT_EXIT(
      {
        FlagSet flags("x", ErrorHandling::kExitOnError);
        std::ostringstream out;
        flags.SetOutput(&out);
        (void)flags.Parse({"-h"});
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        FlagSet flags("x", ErrorHandling::kExitOnError);
        std::ostringstream out;
        flags.SetOutput(&out);
        (void)flags.Parse({"-nope"});
      },
      ::testing::ExitedWithCode(2), "");
}

TEST(ParseBoolTest, AcceptsExactlyTheBooleanSpellings) {
  struct Case {
    std::string text;
    bool ok;
    bool value;
  };
  // Matching is exact and case-sensitive per spelling: "tRUE", surrounding whitespace, "2" and
  // "on" all fail. The empty text fails as well.
  const Case cases[] = {
      {"1", true, true},       {"t", true, true},        {"T", true, true},
      {"TRUE", true, true},    {"true", true, true},     {"True", true, true},
      {"0", true, false},      {"f", true, false},       {"F", true, false},
      {"FALSE", true, false},  {"false", true, false},   {"False", true, false},
      {"", false, false},      {"yes", false, false},    {"tRUE", false, false},
      {" true", false, false}, {"true\n", false, false}, {"2", false, false},
      {"on", false, false},
  };
  for (const auto& c : cases) {
    auto r = ParseBool(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << base::Quote(c.text);
    if (c.ok) {
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      EXPECT_EQ(r.error().Text(), "parsing " + base::Quote(c.text) + ": invalid syntax");
    }
  }
}

TEST(ParseIntTest, Table) {
  struct Case {
    std::string text;
    bool ok;
    int value;
  };
  // 2147483648 is one past the int maximum, so it fails. The minimum is written as -2147483647 - 1
  // because the literal 2147483648 does not fit an int. "08" fails because a leading 0 means
  // octal. A sign inside the prefix ("0x-1") or doubled ("+-1") is rejected, as is trailing space.
  const Case cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"-42", true, -42},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0},
      {"0x1f", true, 31},
      {"0X1F", true, 31},
      {"0o17", true, 15},
      {"017", true, 15},
      {"0b11", true, 3},
      {"08", false, 0},
      {"0x", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
      {"0x-1", false, 0},
      {"1 ", false, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace orvix::cli
