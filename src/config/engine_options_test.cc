/*
 * Tests parseEngineOptions and loadEngineOptions against the fixed engine list kEngines. A good
 * file gives each engine [all] with its own table merged over it, and each malformed file is
 * rejected with a message that names its line and key. Loading checks that the file exists, is a
 * regular file and fits the size limit before it parses anything. Lookups take optionKey form, so
 * the tests ask for "threads" where the file writes "Threads".
 */
#include "config/engine_options.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/harness.h"

namespace corvane {
namespace {

// The names a table may use; "lc0-a" and "lc0-b" get no table of their own below, so they show
// what [all] alone gives.
const std::vector<std::string> kEngines = {"stockfish", "lc0-a", "lc0-b"};

TEST(EngineOptionsFile, AGoodFileGivesEachEngineAllWithItsOwnTableOverIt) {
  Result<EngineOptionsFile> file = parseEngineOptions(R"(
[all]
locked = ["UCI_LimitStrength"]
set = { Threads = 4, Ponder = false }
max = { Threads = 8 }

[stockfish]
set = { Threads = 8, Hash = 4096, SyzygyPath = "/srv/syzygy" }
max = { Threads = 16, Hash = 8192 }
min = { Hash = 16 }
unlocked = ["SyzygyPath"]
)",
                                                      kEngines);
  ASSERT_TRUE(file.ok()) << file.err.message();
  OptionRules sf = file.value.rulesFor("stockfish");
  // Four presets: Threads and Ponder come from [all], with stockfish's Threads = 8 replacing
  // [all]'s 4 so the name is counted once, and Hash and SyzygyPath come from stockfish's table.
  ASSERT_EQ(sf.set.size(), 4u);
  EXPECT_EQ(sf.preset("threads")->value, "8");
  EXPECT_EQ(sf.preset("ponder")->value, "false");
  EXPECT_EQ(sf.preset("hash")->value, "4096");
  EXPECT_EQ(sf.preset("syzygypath")->value, "/srv/syzygy");
  // stockfish's max of 16 replaces the 8 that [all] sets for Threads.
  EXPECT_EQ(sf.maxOf("threads"), 16);
  EXPECT_EQ(sf.maxOf("hash"), 8192);
  EXPECT_EQ(sf.minOf("hash"), 16);
  // locked comes only from [all] and unlocked only from stockfish: the lists are combined, not
  // replaced.
  EXPECT_TRUE(sf.lockedByName("uci_limitstrength"));
  EXPECT_TRUE(sf.unlockedByName("syzygypath"));
  // An engine without a table of its own has [all].
  OptionRules lc0 = file.value.rulesFor("lc0-a");
  // With no table of its own, lc0-a keeps [all]'s preset of 4 and max of 8, and has no Hash
  // preset.
  EXPECT_EQ(lc0.preset("threads")->value, "4");
  EXPECT_EQ(lc0.maxOf("threads"), 8);
  EXPECT_FALSE(lc0.preset("hash"));
  // Names compare as UCI names do.
  EXPECT_EQ(optionKey("  Debug   Log\tFile "), "debug log file");
}

TEST(EngineOptionsFile, ABadFileNamesTheLineAndTheKey) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[stockfish]\nset = { Threads = 8 \n", "line 2: "},
      {"[stockfish]\n\nmax = { Threads = \"many\" }\n",
       "line 3: stockfish.max.Threads: want a whole number"},
      {"[all]\nset = { Hash = 1.5 }\n",
       "line 2: all.set.Hash: want true, false, a whole number or a text"},
      {"[all]\nlocked = \"Hash\"\n", "line 2: all.locked: want a list of option names"},
      {"[all]\nlocked = [\"Hash\", 3]\n", "line 2: all.locked: want a list of option names"},
      {"[all]\nlock = [\"Hash\"]\n",
       "line 2: all.lock: unknown key (want set, locked, unlocked, max or min)"},
      {"[stokfish]\nset = { Hash = 64 }\n", "line 1: stokfish: no engine is named so"},
      {"threads = 3\n", "line 1: threads: want a table ([all] or [ENGINE])"},
      {"[stockfish]\nset = { Threads = 32 }\nmax = { Threads = 16 }\n",
       "stockfish: Threads is set to 32, outside its bounds"},
      {"[all]\nset = { SyzygyPath = \"/a\\n/b\" }\n",
       "line 2: all.set.SyzygyPath: a value on one line"},
  };
  for (const Case& c : cases) {
    Result<EngineOptionsFile> file = parseEngineOptions(c.text, kEngines);
    ASSERT_FALSE(file.ok()) << c.text;
    EXPECT_NE(file.err.message().find(c.error), std::string::npos) << c.text << "\n"
                                                                   << file.err.message();
  }
}

TEST(EngineOptionsFile, LoadReadsOnlyABoundedRegularFile) {
  testing::TempDir dir;
  const std::string good = dir.write("good.toml", "[all]\nmax = { Threads = 8 }\n");
  Result<EngineOptionsFile> file = loadEngineOptions(good, kEngines);
  ASSERT_TRUE(file.ok()) << file.err.message();
  EXPECT_EQ(file.value.path, good);
  EXPECT_EQ(file.value.rulesFor("lc0-b").maxOf("threads"), 8);

  Result<EngineOptionsFile> missing = loadEngineOptions(dir.file("none.toml"), kEngines);
  ASSERT_FALSE(missing.ok());
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix, whatever the reason the
  // open failed.
  EXPECT_EQ(missing.err.message().rfind("engine options file " + dir.file("none.toml") + ": ", 0),
            0u);
  // A directory (as a FIFO or a device) is no file to read.
  Result<EngineOptionsFile> notFile = loadEngineOptions(dir.path(), kEngines);
  ASSERT_FALSE(notFile.ok());
  EXPECT_EQ(notFile.err.message(), "engine options file " + dir.path() + ": not a regular file");
  // One byte over the limit and made only of comment characters, so nothing but the size check can
  // reject it.
  const std::string big = dir.write("big.toml", std::string(kMaxEngineOptionsFile + 1, '#'));
  Result<EngineOptionsFile> tooBig = loadEngineOptions(big, kEngines);
  ASSERT_FALSE(tooBig.ok());
  EXPECT_EQ(tooBig.err.message(), "engine options file " + big + ": larger than " +
                                      std::to_string(kMaxEngineOptionsFile) + " bytes");
}

}  // namespace
}  // namespace corvane
