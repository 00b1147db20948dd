/*
 * Tests FlagSet against Go's flag behaviour through tables of cases. Each case registers the same
 * three options in a fresh set: s with default "def", b with false and n with 7. It then parses
 * the case's arguments and compares the status and message. The three variables and remaining()
 * are compared only for kOk outcomes. The usage text is checked separately against its exact
 * layout.
 */
#include "config/flags.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

struct Vars {
  std::string s;
  bool b = false;
  std::int64_t n = 0;
};

void registerAll(FlagSet& fs, Vars& v) {
  fs.stringVar(&v.s, "s", "def", "a text");
  fs.boolVar(&v.b, "b", false, "a switch");
  fs.int64Var(&v.n, "n", 7, "a number");
}

struct Case {
  std::vector<std::string> args;
  FlagStatus status;
  std::string message;
  std::string s;
  bool b;
  std::int64_t n;
  std::vector<std::string> remaining;
};

// A fresh FlagSet and Vars for each case keep one case's values out of the next.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    FlagSet fs("prog");
    Vars v;
    registerAll(fs, v);
    FlagOutcome got = fs.parse(c.args);
    EXPECT_EQ(got.status, c.status) << label;
    EXPECT_EQ(got.message, c.message) << label;
    // After help or an error, variables may hold values set before reading stopped, so these cases
    // give placeholder values that are never compared.
    if (c.status != FlagStatus::kOk) continue;
    EXPECT_EQ(v.s, c.s) << label;
    EXPECT_EQ(v.b, c.b) << label;
    EXPECT_EQ(v.n, c.n) << label;
    EXPECT_EQ(fs.remaining(), c.remaining) << label;
  }
}

constexpr FlagStatus kOk = FlagStatus::kOk;
constexpr FlagStatus kHelp = FlagStatus::kHelp;
constexpr FlagStatus kError = FlagStatus::kError;

// Among these: a text option takes the next argument even when it is "-b" or "--", "-s=" sets an
// empty text, and when an option is repeated the last value wins.
TEST(Flags, ParseReadsValuesInEveryAcceptedForm) {
  runCases({
      {{}, kOk, "", "def", false, 7, {}},
      {{"-s", "x"}, kOk, "", "x", false, 7, {}},
      {{"--s", "x"}, kOk, "", "x", false, 7, {}},
      {{"-s=x"}, kOk, "", "x", false, 7, {}},
      {{"--s=a=b"}, kOk, "", "a=b", false, 7, {}},
      {{"-s="}, kOk, "", "", false, 7, {}},
      {{"-s", " spaced "}, kOk, "", " spaced ", false, 7, {}},
      {{"-s", "-b"}, kOk, "", "-b", false, 7, {}},
      {{"-s", "--"}, kOk, "", "--", false, 7, {}},
      {{"-b"}, kOk, "", "def", true, 7, {}},
      {{"--b", "-b=0"}, kOk, "", "def", false, 7, {}},
      {{"-n", "-0x10"}, kOk, "", "def", false, -16, {}},
      {{"-n=010"}, kOk, "", "def", false, 8, {}},
      {{"-n=1_000"}, kOk, "", "def", false, 1000, {}},
      {{"-s", "a", "-s", "b", "-n=1", "-n", "2"}, kOk, "", "b", false, 2, {}},
  });
}

// Boolean words count only after '='; a bare -b is always true.
TEST(Flags, BooleanAcceptsOnlyGoBooleanWordsAfterAnEqualsSign) {
  for (const char* word : {"1", "t", "T", "true", "True", "TRUE"}) {
    runCases({{{std::string("-b=") + word}, kOk, "", "def", true, 7, {}}});
  }
  for (const char* word : {"0", "f", "F", "false", "False", "FALSE"}) {
    // "-b" first sets true, so the false word visibly resets the value.
    runCases({{{"-b", std::string("-b=") + word}, kOk, "", "def", false, 7, {}}});
  }
  runCases({
      {{"-b=yes"}, kError, R"(invalid boolean value "yes" for -b: parse error)", "", false, 0, {}},
      {{"-b="}, kError, R"(invalid boolean value "" for -b: parse error)", "", false, 0, {}},
      {{"-b=tRUE"},
       kError,
       R"(invalid boolean value "tRUE" for -b: parse error)",
       "",
       false,
       0,
       {}},
      // A separate word is no value: it ends option reading.
      {{"-b", "false", "-s", "x"}, kOk, "", "def", true, 7, {"false", "-s", "x"}},
  });
}

// A lone "--" is consumed, but a second one is kept as a remaining argument; an empty argument
// stops reading.
TEST(Flags, ParseStopsAtTheFirstNonOption) {
  runCases({
      {{"pos", "-s", "x"}, kOk, "", "def", false, 7, {"pos", "-s", "x"}},
      {{"-s", "x", "pos", "-n=1"}, kOk, "", "x", false, 7, {"pos", "-n=1"}},
      {{"-", "-s", "x"}, kOk, "", "def", false, 7, {"-", "-s", "x"}},
      {{"--", "-s", "x"}, kOk, "", "def", false, 7, {"-s", "x"}},
      {{"-b", "--", "--"}, kOk, "", "def", true, 7, {"--"}},
      {{""}, kOk, "", "def", false, 7, {""}},
  });
}

// Help is reported even after options have been read, and the arguments that follow it are not
// examined.
TEST(Flags, HelpNamesAreHelpRequests) {
  runCases({
      {{"-h"}, kHelp, "", "", false, 0, {}},
      {{"--h"}, kHelp, "", "", false, 0, {}},
      {{"-help"}, kHelp, "", "", false, 0, {}},
      {{"--help"}, kHelp, "", "", false, 0, {}},
      {{"-s", "x", "-help", "-x"}, kHelp, "", "", false, 0, {}},
  });
}

// "-S" shows that names are case-sensitive; "-b --n" leaves n without a value; "08" is not valid
// octal; the last case reports the undefined -y before -h is reached.
TEST(Flags, UnusableCommandLinesReportGoMessages) {
  runCases({
      {{"-x"}, kError, "flag provided but not defined: -x", "", false, 0, {}},
      {{"--x=1"}, kError, "flag provided but not defined: -x", "", false, 0, {}},
      {{"-S"}, kError, "flag provided but not defined: -S", "", false, 0, {}},
      {{"---s"}, kError, "bad flag syntax: ---s", "", false, 0, {}},
      {{"-=x"}, kError, "bad flag syntax: -=x", "", false, 0, {}},
      {{"--=x"}, kError, "bad flag syntax: --=x", "", false, 0, {}},
      {{"-s"}, kError, "flag needs an argument: -s", "", false, 0, {}},
      {{"-b", "--n"}, kError, "flag needs an argument: -n", "", false, 0, {}},
      {{"-n=08"}, kError, R"(invalid value "08" for flag -n: parse error)", "", false, 0, {}},
      {{"-n", ""}, kError, R"(invalid value "" for flag -n: parse error)", "", false, 0, {}},
      {{"-n", "99999999999999999999"},
       kError,
       R"(invalid value "99999999999999999999" for flag -n: value out of range)",
       "",
       false,
       0,
       {}},
      {{"-s", "x", "-y", "-h"}, kError, "flag provided but not defined: -y", "", false, 0, {}},
  });
}

// Registration order differs from the printed order, which is sorted by name. Zero defaults
// (empty, false, 0) are omitted, and on's default of true is shown. The text default "x y" is
// quoted, "-v" keeps its help on its own line, and each line of zero's two-line help gets the
// indent.
TEST(Flags, UsageListsOptionsSortedWithTypesAndNonZeroDefaults) {
  FlagSet fs("/usr/bin/prog");
  std::string s1, s2;
  bool b1 = false, b2 = false, b3 = false;
  std::int64_t n1 = 0, n2 = 0;
  fs.stringVar(&s1, "name", "x y", "Engine \"name\"");
  fs.stringVar(&s2, "empty", "", "Nothing by default");
  fs.boolVar(&b1, "v", false, "Verbose");
  fs.boolVar(&b2, "on", true, "Enabled");
  fs.boolVar(&b3, "off", false, "Disabled");
  fs.int64Var(&n1, "count", -3, "How many");
  fs.int64Var(&n2, "zero", 0, "Line one\nline two");
  EXPECT_EQ(fs.usage(),
            "Usage of /usr/bin/prog:\n"
            "  -count int\n"
            "    \tHow many (default -3)\n"
            "  -empty string\n"
            "    \tNothing by default\n"
            "  -name string\n"
            "    \tEngine \"name\" (default \"x y\")\n"
            "  -off\n"
            "    \tDisabled\n"
            "  -on\n"
            "    \tEnabled (default true)\n"
            "  -v\tVerbose\n"
            "  -zero int\n"
            "    \tLine one\n"
            "    \tline two\n");
}

}  // namespace
}  // namespace corvane
