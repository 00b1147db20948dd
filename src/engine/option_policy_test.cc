/*
 * Checks OptionPolicy against a Stockfish-like option list and an operator file parsed from inline
 * text. The tests cover the built-in locks by name and by suffix, the verdicts on client setoption
 * lines with and without the file, the rewriting of the uci answer's option lines, and the preset
 * setoption text.
 */
#include "engine/option_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// The options a Stockfish-like engine lists.
EngineOptions stockfishOptions() {
  EngineOptions known;
  // Each line is fed to learnFrom as the engine would print it, ending with uciok.
  for (const char* line : {
           "option name Debug Log File type string default",
           "option name Threads type spin default 1 min 1 max 1024",
           "option name Hash type spin default 16 min 1 max 33554432",
           "option name UCI_LimitStrength type check default false",
           "option name Style type combo default Solid var Solid var Wild",
           "option name SyzygyPath type string default <empty>",
           "option name Use Book File type check default false",
           "uciok",
       }) {
    known.learnFrom(line);
  }
  return known;
}

OptionPolicy operatorPolicy() {
  // The file locks UCI_LimitStrength, unlocks SyzygyPath (built-in locked), presets three options
  // and bounds Threads and Hash.
  Result<EngineOptionsFile> file = parseEngineOptions(R"(
[all]
locked = ["UCI_LimitStrength"]
unlocked = ["SyzygyPath"]
set = { Threads = 8, Hash = 4096, Style = "Wild" }
max = { Threads = 16, Hash = 8192 }
min = { Hash = 64 }
)",
                                                      {});
  EXPECT_TRUE(file.ok()) << file.err.message();
  return OptionPolicy(file.value.rulesFor("stockfish"));
}

TEST(OptionPolicy, OptionsThatNameFilesAreLockedByDefault) {
  // Exact names lock even as spin, and in any case: "backendoptions" matches "BackendOptions".
  for (const char* name :
       {"Debug Log File", "LogFile", "EvalFile", "EvalFileSmall", "WeightsFile", "ConfigFile",
        "Backend", "BackendOptions", "SyzygyPath", "BookFile", "Book File", "backendoptions"}) {
    EXPECT_TRUE(lockedByDefault(name, "spin")) << name;
  }
  // The suffixes lock string options, and any option whose type is not known.
  for (const char* name :
       {"Weights File", "NNUEPath", "TB Dir", "cache directory", "OwnBookFile"}) {
    EXPECT_TRUE(lockedByDefault(name, "string")) << name;
    EXPECT_TRUE(lockedByDefault(name, "")) << name;
    EXPECT_FALSE(lockedByDefault(name, "check")) << name;
  }
  for (const char* name : {"Threads", "Hash", "MultiPV", "Profile", "UCI_Chess960"}) {
    EXPECT_FALSE(lockedByDefault(name, "string")) << name;
  }
  // Without the engine's spelling a client's "mynetfile" may well be "MyNetFile".
  EXPECT_TRUE(lockedByDefault("mynetfile", ""));
}

TEST(OptionPolicy, ASetoptionIsPassedCappedOrRefused) {
  using Kind = OptionPolicy::Verdict::Kind;
  struct Case {
    const char* line;
    bool withFile;
    Kind kind;
    std::string sent;   // for kCapped
    std::string reply;  // for kRefused and kCapped
  };
  // "debug  log file" is refused with the engine's spelling. "Use Book File" is a check option
  // that no exact name matches, so it passes. Threads 1024 passes without the file because no
  // built-in bounds exist.
  const Case cases[] = {
      {"setoption name Debug Log File value /var/lib/corvane/weights.pb.gz", false, Kind::kRefused,
       "", "info string corvane: option Debug Log File is set by the operator\n"},
      {"setoption name debug  log file value /tmp/x", false, Kind::kRefused, "",
       "info string corvane: option Debug Log File is set by the operator\n"},
      {"setoption name WeightsFile value /data/other.pb.gz", false, Kind::kRefused, "",
       "info string corvane: option WeightsFile is set by the operator\n"},
      {"setoption name SyzygyPath value /tb", false, Kind::kRefused, "",
       "info string corvane: option SyzygyPath is set by the operator\n"},
      {"setoption name Use Book File value true", false, Kind::kPass, "", ""},
      {"setoption name Threads value 1024", false, Kind::kPass, "", ""},
      {"setoption name Hash value 33554432", false, Kind::kPass, "", ""},
      // With the operator's file.
      {"setoption name SyzygyPath value /tb", true, Kind::kPass, "", ""},
      {"setoption name UCI_LimitStrength value true", true, Kind::kRefused, "",
       "info string corvane: option UCI_LimitStrength is set by the operator\n"},
      {"setoption name threads value 1024", true, Kind::kCapped,
       "setoption name threads value 16\n", "info string corvane: Threads capped at 16\n"},
      {"setoption name Hash value 33554432", true, Kind::kCapped,
       "setoption name Hash value 8192\n", "info string corvane: Hash capped at 8192\n"},
      {"setoption name Hash value 1", true, Kind::kCapped, "setoption name Hash value 64\n",
       "info string corvane: Hash capped at 64\n"},
      {"setoption name Hash value 128", true, Kind::kPass, "", ""},
      {"setoption name Threads value 16", true, Kind::kPass, "", ""},
      {"setoption name Threads value many", true, Kind::kPass, "", ""},
      {"setoption name Style value Solid", true, Kind::kPass, "", ""},
  };
  const EngineOptions known = stockfishOptions();
  const OptionPolicy builtIn;
  const OptionPolicy withFile = operatorPolicy();
  for (const Case& c : cases) {
    OptionPolicy::Verdict v = (c.withFile ? withFile : builtIn).judge(c.line, known);
    EXPECT_EQ(v.kind, c.kind) << c.line;
    EXPECT_EQ(v.reply, c.reply) << c.line;
    if (c.kind == Kind::kCapped) {
      EXPECT_EQ(v.line, c.sent) << c.line;
    }
  }
  // Without the engine's list, the name alone decides.
  EXPECT_EQ(builtIn.judge("setoption name My Net File value x", EngineOptions()).kind,
            Kind::kRefused);
}

TEST(OptionPolicy, TheUciAnswerHidesLockedOptionsAndShowsCapsAndPresets) {
  struct Case {
    const char* line;
    const char* shown;  // nullptr: left out
  };
  // Locked lines vanish. SyzygyPath, unlocked and without a rule, stays unchanged. Threads shows
  // preset 8 within 1..16, Hash 4096 within 64..8192, Style its preset before its vars. MultiPV
  // and the id line are untouched.
  const Case cases[] = {
      {"option name Debug Log File type string default\n", nullptr},
      {"option name UCI_LimitStrength type check default false\n", nullptr},
      {"option name EvalFile type string default nn-ad9b42354671.nnue\n", nullptr},
      {"option name SyzygyPath type string default <empty>\n",
       "option name SyzygyPath type string default <empty>\n"},
      {"option name Threads type spin default 1 min 1 max 1024\n",
       "option name Threads type spin default 8 min 1 max 16\n"},
      {"option name Hash type spin default 16 min 1 max 33554432\n",
       "option name Hash type spin default 4096 min 64 max 8192\n"},
      {"option name Style type combo default Solid var Solid var Wild\n",
       "option name Style type combo default Wild var Solid var Wild\n"},
      {"option name MultiPV type spin default 1 min 1 max 500\n",
       "option name MultiPV type spin default 1 min 1 max 500\n"},
      {"id name Stockfish 15.1\n", "id name Stockfish 15.1\n"},
  };
  const OptionPolicy policy = operatorPolicy();
  for (const Case& c : cases) {
    std::string line = c.line;
    const bool kept = policy.show(line);
    EXPECT_EQ(kept, c.shown != nullptr) << c.line;
    if (c.shown) {
      EXPECT_EQ(line, c.shown) << c.line;
    }
  }
}

TEST(OptionPolicy, PresetsAreSpeltAsTheEngineListsThem) {
  const OptionPolicy policy = operatorPolicy();
  // Presets come out in the file's order.
  EXPECT_EQ(policy.presetText(stockfishOptions()),
            "setoption name Threads value 8\nsetoption name Hash value 4096\n"
            "setoption name Style value Wild\n");
  // An engine that lists none of them gets none.
  EXPECT_EQ(policy.presetText(EngineOptions()), "");
}

}  // namespace
}  // namespace corvane
