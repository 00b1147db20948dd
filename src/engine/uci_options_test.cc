/*
 * Tests UCI option handling: parsing an engine's "option" lines into name, type and default;
 * folding a client's "setoption" line to a lowercase, single-spaced key; and EngineOptions, which
 * learns the listed options until "uciok", notes which of them the client sets, and hands back
 * lines that restore their defaults. The helpers below fix the call order the tests rely on: learn
 * every option line, then note client lines, then take the changed options.
 */
#include "engine/uci_options.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(UciOptions, ParsesOptionLines) {
  struct Case {
    const char* line;
    const char* name;
    const char* type;
    const char* def;
  };
  // The name runs from "name" to " type", with inner runs of spaces kept as written ("Move
  // Overhead"), and a trailing carriage return is dropped. A combo's default stops at its first
  // "var", so "Solid Play" survives while its later copy does not.
  const Case cases[] = {
      {"option name Hash type spin default 16 min 1 max 33554432", "Hash", "spin", "16"},
      {"option name Debug Log File type string default", "Debug Log File", "string", ""},
      {"option name SyzygyPath type string default <empty>", "SyzygyPath", "string", "<empty>"},
      // A string's default is the rest of the line, even words that look like keywords.
      {"option name Weights type string default /nets/a min var.pb", "Weights", "string",
       "/nets/a min var.pb"},
      {"option name Clear Hash type button", "Clear Hash", "button", ""},
      {"option name Ponder type check default false", "Ponder", "check", "false"},
      {"option name Style type combo default Solid Play var Solid Play var Wild", "Style",
       "combo", "Solid Play"},
      {"option  name  Move   Overhead type spin default 10 min 0 max 5000\r",
       "Move   Overhead", "spin", "10"},
      // The order of min and max after the default does not matter.
      {"option name Contempt type spin max 100 default 24 min -100", "Contempt", "spin", "24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<UciOption> opt = parseOptionLine(c.line);
    // ASSERT rather than EXPECT, so a failed parse ends this case before opt is dereferenced.
    ASSERT_TRUE(opt);
    EXPECT_EQ(opt->name, c.name);
    EXPECT_EQ(opt->type, c.type);
    EXPECT_EQ(opt->defaultValue, c.def);
  }
}

TEST(UciOptions, RejectsOtherLines) {
  // Each line is short of one required piece: the exact leading word "option", a name that is not
  // empty, or a word after "type".
  for (const char* line : {"", "uciok", "id name Option type spin", "option", "option name",
                           "option name Hash", "option name type spin", "option name Hash type",
                           "options name Hash type spin default 1", "info string option name X"}) {
    EXPECT_FALSE(parseOptionLine(line)) << line;
  }
}

TEST(UciOptions, SetoptionNamesCompareWithoutCaseOrSpacing) {
  EXPECT_EQ(setoptionKey("setoption name Hash value 64"), "hash");
  // Runs of spaces collapse to one, letters are lowercased, the name ends before " value", and the
  // trailing "\r\n" is dropped.
  EXPECT_EQ(setoptionKey("setoption  name  Debug   Log File value /tmp/x y\r\n"),
            "debug log file");
  EXPECT_EQ(setoptionKey("setoption name Clear Hash"), "clear hash");
  EXPECT_EQ(setoptionKey("setoption name MultiPV value"), "multipv");
  // The command word itself is matched case-sensitively, so "Setoption" is refused even though
  // names fold case.
  for (const char* line : {"setoption", "setoption name", "setoption name value 3",
                           "setoption value 3 name Hash", "position startpos", "Setoption name X"}) {
    EXPECT_FALSE(setoptionKey(line)) << line;
  }
  EXPECT_EQ(optionKey(" Debug\tLog  FILE "), "debug log file");
}

// Every line before "uciok" must return false from learnFrom and leave learned() false; only the
// "uciok" line returns true and completes learning.
EngineOptions learned(std::initializer_list<const char*> lines) {
  EngineOptions opts;
  for (const char* line : lines) EXPECT_FALSE(opts.learnFrom(line)) << line;
  EXPECT_FALSE(opts.learned());
  EXPECT_TRUE(opts.learnFrom("uciok\n"));
  EXPECT_TRUE(opts.learned());
  return opts;
}

std::vector<std::string> resetLines(EngineOptions& opts) {
  std::vector<std::string> out;
  // takeChanged empties the changed set, so a second call with no new setoption lines returns
  // nothing.
  for (const UciOption* opt : opts.takeChanged()) out.push_back(resetLine(*opt));
  return out;
}

TEST(UciOptions, PutsBackOnlyListedOptionsTheClientSet) {
  EngineOptions opts = learned({"id name Engine 1", "option name Hash type spin default 16",
                                "option name Debug Log File type string default",
                                "option name SyzygyPath type string default <empty>",
                                "option name Clear Hash type button",
                                "option name MultiPV type spin default 1 min 1 max 500"});
  for (const char* line :
       {"position startpos", "setoption name multipv value 3", "setoption name HASH value 64",
        "setoption name Clear Hash", "setoption name Not Listed value 1",
        "setoption name Debug Log File value /tmp/log", "setoption name MultiPV value 5",
        "setoption name SyzygyPath value /tb"}) {
    opts.noteClientLine(line);
  }
  // In the order first set, spelt as the engine spells them; the button, the unknown name and
  // the second MultiPV add nothing.
  EXPECT_EQ(resetLines(opts), (std::vector<std::string>{
                                  "setoption name MultiPV value 1\n",
                                  "setoption name Hash value 16\n",
                                  "setoption name Debug Log File value\n",
                                  "setoption name SyzygyPath value <empty>\n",
                              }));
  // Taken once: the next session starts with a clean slate.
  EXPECT_TRUE(resetLines(opts).empty());
  // After a take, tracking starts again, and the same option is reported again once it is set
  // anew.
  opts.noteClientLine("setoption name Hash value 1");
  EXPECT_EQ(resetLines(opts), std::vector<std::string>{"setoption name Hash value 16\n"});
}

TEST(UciOptions, ResetLinesParseBackToTheDefault) {
  for (const char* line : {"option name Debug Log File type string default",
                           "option name SyzygyPath type string default <empty>",
                           "option name Style type combo default Solid Play var Wild",
                           "option name Weights File type string default /data/net one.pb.gz"}) {
    SCOPED_TRACE(line);
    UciOption opt = *parseOptionLine(line);
    std::string reset = resetLine(opt);
    EXPECT_EQ(setoptionKey(reset), optionKey(opt.name));
    std::string prefix = "setoption name " + opt.name + " value";
    ASSERT_EQ(reset.substr(0, prefix.size()), prefix);
    // Drops the prefix and the final newline. For example, Style with default "Solid Play" gives
    // "setoption name Style value Solid Play\n", which leaves " Solid Play", while an empty
    // default leaves "".
    std::string value = reset.substr(prefix.size(), reset.size() - prefix.size() - 1);
    EXPECT_EQ(value, opt.defaultValue.empty() ? "" : " " + opt.defaultValue);
  }
}

TEST(UciOptions, AnEngineThatListsANameTwiceIsTakenAtItsLastWord) {
  // Both names fold to the key "hash", so the second line replaces the first rather than adding an
  // entry.
  EngineOptions opts = learned({"option name Hash type spin default 16",
                                "option name hash type spin default 32"});
  ASSERT_EQ(opts.listed().size(), 1u);
  EXPECT_EQ(opts.find("hash")->defaultValue, "32");
}

}  // namespace
}  // namespace corvane
