/*
 * Tests the engine profiles file and the helpers around it, each through a table of inputs and
 * expected results. loadProfiles turns a file into one ProfileEntry per usable line, keeping the
 * name, port, executable and argument text as written, and reports the first bad line.
 * matchProfileLine splits a line into fields, resolveProfileExecutable places an executable
 * against profileBaseDir of the profiles path, and parseProfileArgs turns the argument text into a
 * list plus a flag. listenHost, cleanPath and joinPath are checked on their own, and each failed
 * assertion prints the input line or a quoted prefix of it.
 */
#include "config/profiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/text.h"
#include "testing/harness.h"

namespace corvane {
namespace {

using testing::TempDir;

// Each line goes the whole way: loaded from a one-line file, its executable resolved against
// /etc/engines, then its arguments parsed. A bare "lc0" lands under the profile's name
// ("/etc/engines/maia/lc0"), "bin/lc0" lands under the base without the name, and "../bin/lc0" is
// cleaned to "/etc/bin/lc0".
TEST(Profiles, ExampleLinesBecomeEngines) {
  struct Case {
    std::string line;
    std::string name, port, executable;
    std::vector<std::string> args;
    // The flag parseProfileArgs returns; in this table it is false only where no argument text
    // follows the executable.
    bool useArgs;
  };
  // "t6" shows that a '#' after the executable is argument text, not a comment. The last case
  // mixes tab, space and \f as separators and ends in \r, and its port "+80" is kept exactly as
  // written.
  const Case cases[] = {
      {"maia 5556 lc0", "maia", "5556", "/etc/engines/maia/lc0", {}, false},
      {"other 5557 /opt/engine/bin/engine", "other", "5557", "/opt/engine/bin/engine", {}, false},
      {"big 5558 bin/lc0 --threads=4 --backend=cuda",
       "big",
       "5558",
       "/etc/engines/bin/lc0",
       {"--threads=4", "--backend=cuda"},
       true},
      {"t1 5559 lc0 --threads=4:--nncache=100",
       "t1",
       "5559",
       "/etc/engines/t1/lc0",
       {"--threads=4", "--nncache=100"},
       true},
      {"t2 5560 lc0 -w /w/a.pb:--threads=2",
       "t2",
       "5560",
       "/etc/engines/t2/lc0",
       {"-w /w/a.pb", "--threads=2"},
       true},
      {"t3 5561 lc0 --backend-opts=gpu=0:1",
       "t3",
       "5561",
       "/etc/engines/t3/lc0",
       {"--backend-opts=gpu=0:1"},
       true},
      {"t4 5562 lc0 --threads=4:", "t4", "5562", "/etc/engines/t4/lc0", {"--threads=4:"}, true},
      {"t5 5563 ../bin/lc0", "t5", "5563", "/etc/bin/lc0", {}, false},
      {"t6 5564 lc0 # fast", "t6", "5564", "/etc/engines/t6/lc0", {"#", "fast"}, true},
      {"name 65535 lc0", "name", "65535", "/etc/engines/name/lc0", {}, false},
      {"\t x\t+80\flc0 \t -a  -b \r", "x", "+80", "/etc/engines/x/lc0", {"-a", "-b"}, true},
  };
  // One directory serves every case, and the same file name is rewritten each time.
  TempDir dir;
  const std::string baseDir = profileBaseDir("/etc/engines/profiles.conf");
  ASSERT_EQ(baseDir, "/etc/engines");
  for (const auto& c : cases) {
    Result<std::vector<ProfileEntry>> got = loadProfiles(dir.write("p.conf", c.line + "\n"));
    ASSERT_TRUE(got.ok()) << c.line << ": " << got.err.message();
    ASSERT_EQ(got.value.size(), 1u) << c.line;
    const ProfileEntry& e = got.value[0];
    EXPECT_EQ(e.name, c.name) << c.line;
    EXPECT_EQ(e.port, c.port) << c.line;
    EXPECT_EQ(resolveProfileExecutable(baseDir, e), c.executable) << c.line;
    auto [args, useArgs] = parseProfileArgs(e.args);
    EXPECT_EQ(args, c.args) << c.line;
    EXPECT_EQ(useArgs, c.useArgs) << c.line;
  }
}

// Comment and blank lines are skipped, and leading white space and a trailing \r are dropped.
// "05556" keeps its zero and loads beside "5556" without a duplicate error, and a final line with
// no '\n' is still read.
TEST(Profiles, LoadKeepsFileOrderAndFieldsAsWritten) {
  TempDir dir;
  std::string path = dir.write("p.conf",
                               "# engines\n"
                               "\n"
                               "a 5556 lc0\r\n"
                               "  b\t05556 ./x  --y=1 \r\n"
                               "c 5557 z # not a comment\r\n"
                               "d 80 last-line-without-feed");
  Result<std::vector<ProfileEntry>> got = loadProfiles(path);
  ASSERT_TRUE(got.ok()) << got.err.message();
  ASSERT_EQ(got.value.size(), 4u);
  // Fields in ProfileEntry order: name, port, executable, argument text.
  const ProfileEntry want[] = {
      {"a", "5556", "lc0", ""},
      {"b", "05556", "./x", "--y=1"},
      {"c", "5557", "z", "# not a comment"},
      {"d", "80", "last-line-without-feed", ""},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(got.value[i].name, want[i].name);
    EXPECT_EQ(got.value[i].port, want[i].port);
    EXPECT_EQ(got.value[i].executable, want[i].executable);
    EXPECT_EQ(got.value[i].args, want[i].args);
  }
}

TEST(Profiles, LoadReportsTheFirstBadLineWithItsNumber) {
  struct Case {
    std::string content;
    std::string want;  // "@" stands for the file's path
  };
  // Long enough to fail as "line too long" in every case that uses it.
  const std::string tooLong(65536, 'x');
  const Case cases[] = {
      {"name 5565\n", R"(invalid profile line 1: "name 5565")"},
      {"# c\n\n  name 5565  \nx\n", R"(invalid profile line 3: "name 5565")"},
      {"a\u00a0b 5565\n", "invalid profile line 1: \"a\\u00a0b 5565\""},
      {"a\vb c\n", R"(invalid profile line 1: "a\vb c")"},
      {"name 0 lc0\n", R"(invalid port on line 1: "0")"},
      {"name 65536 lc0\n", R"(invalid port on line 1: "65536")"},
      {"name -1 lc0\n", R"(invalid port on line 1: "-1")"},
      {"name 0x50 lc0\n", R"(invalid port on line 1: "0x50")"},
      {"name 80\u00a0 lc0\n", "invalid port on line 1: \"80\\u00a0\""},
      {"a 5556 x\n\nb 5556 y\n", R"(duplicate port on line 3: "5556")"},
      {"a 1 x\nbad\n" + tooLong + "\n", R"(invalid profile line 2: "bad")"},
      {"a 1 x\n" + tooLong + "\nbad\n", "read profiles @: line too long"},
      {"# " + tooLong + "\n", "read profiles @: line too long"},
      {std::string(65535, 'y') + "\r\n", "read profiles @: line too long"},
      {"a 1 x\n" + tooLong, "read profiles @: line too long"},
      {"", "no usable profiles in @"},
      {"# only\n\n \t \n#x 1 y\n", "no usable profiles in @"},
  };
  // A fresh directory for each case, so the '@' in the expected text can be replaced by that
  // case's own path.
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.write("profiles.conf", c.content);
    Result<std::vector<ProfileEntry>> got = loadProfiles(path);
    std::string want = c.want;
    if (size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, path);
    // Only the first 40 characters are quoted, so a failing 65536-character case does not flood
    // the output.
    EXPECT_EQ(got.err.message(), want) << quote(c.content.substr(0, 40));
  }
}

// With -pools lines may share a port (they form one pool); every other rule stays.
TEST(Profiles, SharedPortsPassWithPools) {
  // The second argument to loadProfiles turns on pools.
  TempDir dir;
  const std::string path =
      dir.write("profiles.conf", "gpu0 5555 lc0 --backend-opts=gpu=0\n"
                                 "gpu1 5555 lc0 --backend-opts=gpu=1\n"
                                 "sf 5556 sf x\n");
  Result<std::vector<ProfileEntry>> got = loadProfiles(path, true);
  ASSERT_TRUE(got.ok()) << got.err;
  ASSERT_EQ(got.value.size(), 3u);
  EXPECT_EQ(got.value[0].port, "5555");
  EXPECT_EQ(got.value[1].port, "5555");
  EXPECT_EQ(got.value[1].name, "gpu1");
  // Without pools, the same file fails on the second use of the port.
  EXPECT_EQ(loadProfiles(path).err.message(), R"(duplicate port on line 2: "5555")");
  // Pools relax only the duplicate rule; a bad port still fails on its own line.
  EXPECT_EQ(loadProfiles(dir.write("bad", "a 5555 x\nb 0 y\n"), true).err.message(),
            R"(invalid port on line 2: "0")");
}

// A line of exactly kMaxProfileLine characters loads, whether or not a newline ends it.
TEST(Profiles, LinesUpToTheLengthLimitLoad) {
  const std::string comment = "#" + std::string(kMaxProfileLine - 1, 'c');
  // "e 5556 lc0 -" is 12 characters, so the line is exactly kMaxProfileLine long and its argument
  // text is kMaxProfileLine - 11.
  const std::string engine = "e 5556 lc0 -" + std::string(kMaxProfileLine - 12, 'a');
  ASSERT_EQ(engine.size(), kMaxProfileLine);
  struct Case {
    std::string content;
    size_t argsSize;
  };
  // Third case: dropping one character and adding "\r\n" keeps the length at the limit only if \r
  // counts toward it. The argument text then shrinks by one to kMaxProfileLine - 12, so the \r is
  // not part of it.
  const Case cases[] = {
      {comment + "\n" + engine + "\n", kMaxProfileLine - 11},
      {comment + "\n" + engine, kMaxProfileLine - 11},
      {engine.substr(0, kMaxProfileLine - 1) + "\r\n", kMaxProfileLine - 12},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Result<std::vector<ProfileEntry>> got = loadProfiles(dir.write("p", c.content));
    ASSERT_TRUE(got.ok()) << got.err.message();
    ASSERT_EQ(got.value.size(), 1u);
    EXPECT_EQ(got.value[0].args.size(), c.argsSize);
  }
}

// A missing file fails at open. A directory opens but fails at read, and the inner error names the
// operation and the path a second time.
TEST(Profiles, LoadReportsFilesThatCannotBeRead) {
  TempDir dir;
  std::string missing = dir.path() + "/missing.conf";
  EXPECT_EQ(loadProfiles(missing).err.message(),
            "open profiles " + missing + ": open " + missing + ": no such file or directory");
  EXPECT_EQ(loadProfiles(dir.path()).err.message(),
            "read profiles " + dir.path() + ": read " + dir.path() + ": is a directory");
}

// Only space, \t, \f and \r separate fields; \v, a no-break space and U+2003 stay inside a field.
// The rest keeps its inner and trailing white space, but white space after the executable alone
// leaves the rest empty. Leading white space, or fewer than three fields, is no match.
TEST(Profiles, MatchSeparatesFieldsOnlyAtAsciiWhiteSpace) {
  struct Case {
    std::string line;
    bool matches;
    std::string name, port, executable, rest;
  };
  const Case cases[] = {
      {"a b c", true, "a", "b", "c", ""},
      {"a\tb\fc\r d  e ", true, "a", "b", "c", "d  e "},
      {"a b c  ", true, "a", "b", "c", ""},
      {"a\u00a0b c d", true, "a\u00a0b", "c", "d", ""},
      {"a\u00a0b c d e", true, "a\u00a0b", "c", "d", "e"},
      {"a\vb c d", true, "a\vb", "c", "d", ""},
      {"a b\u2003c d", true, "a", "b\u2003c", "d", ""},
      {"a b\u2003c", false, "", "", "", ""},
      {"a\vb c", false, "", "", "", ""},
      {"a b c\u00a0d", true, "a", "b", "c\u00a0d", ""},
      {"a b", false, "", "", "", ""},
      {" a b c", false, "", "", "", ""},
      {"", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    std::optional<ProfileLineMatch> m = matchProfileLine(c.line);
    ASSERT_EQ(m.has_value(), c.matches) << quote(c.line);
    if (!m) continue;
    EXPECT_EQ(m->name, c.name) << quote(c.line);
    EXPECT_EQ(m->port, c.port) << quote(c.line);
    EXPECT_EQ(m->executable, c.executable) << quote(c.line);
    EXPECT_EQ(m->rest, c.rest) << quote(c.line);
  }
}

TEST(Profiles, ListenHostComesFromTheListenSetting) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:5555", "127.0.0.1"},      {"[::1]:5555", "::1"}, {":5555", "0.0.0.0"},
      {"localhost", "127.0.0.1"},           {"::1", "127.0.0.1"},  {"host:", "host"},
      {"[fe80::1%eth0]:1", "fe80::1%eth0"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(listenHost(in), want) << in;
}

// An absolute executable comes back untouched, even uncleaned. A bare name goes under base/name,
// and a path with a slash goes under the base and is cleaned. A backslash is an ordinary
// character, and a profile named ".." climbs out of the base.
TEST(Profiles, ExecutablesResolveAgainstTheBaseDirectory) {
  struct Case {
    std::string profilesPath;
    std::string name;
    std::string executable;
    std::string want;
  };
  const Case cases[] = {
      {"/etc/engines/profiles.conf", "maia", "lc0", "/etc/engines/maia/lc0"},
      {"/etc/engines/profiles.conf", "maia", "/abs//x/../lc0", "/abs//x/../lc0"},
      {"/etc/engines/profiles.conf", "maia", "bin/lc0", "/etc/engines/bin/lc0"},
      {"/etc/engines/profiles.conf", "maia", "./lc0", "/etc/engines/lc0"},
      {"/etc/engines/profiles.conf", "maia", "../../../../x", "/x"},
      {"/etc/engines/profiles.conf", "maia", "dir\\lc0.exe", "/etc/engines/dir\\lc0.exe"},
      {"/etc/engines/profiles.conf", "..", "lc0", "/etc/lc0"},
      {"profiles.conf", "maia", "lc0", "maia/lc0"},
      {"profiles.conf", "maia", "../lc0", "../lc0"},
      {"./conf//p.conf", "maia", "lc0", "conf/maia/lc0"},
      {"/p.conf", "maia", "lc0", "/maia/lc0"},
      {"../p.conf", "m", "lc0", "../m/lc0"},
      // A path that cleans to a bare name stays a path: it is never looked for on PATH.
      {"sf.profiles", "sf", "./stockfish-demo", "./stockfish-demo"},
      {"sf.profiles", "sf", "bin/../engine", "./engine"},
      {"conf/sf.profiles", "sf", "../engine", "./engine"},
  };
  for (const auto& c : cases) {
    ProfileEntry p{c.name, "1", c.executable, ""};
    EXPECT_EQ(resolveProfileExecutable(profileBaseDir(c.profilesPath), p), c.want)
        << c.profilesPath << " " << c.executable;
  }
}

TEST(Profiles, ParseArgsPicksColonOrWhiteSpaceForm) {
  struct Case {
    std::string raw;
    std::vector<std::string> args;
    bool use;
  };
  const Case cases[] = {
      {"", {}, false},
      {" \t\u00a0", {}, false},
      {"--a", {"--a"}, true},
      {" --a  --b\t-c ", {"--a", "--b", "-c"}, true},
      {"-a : -b c :", {"-a", "-b c"}, true},
      {"-a:b", {"-a:b"}, true},
      {"::", {"::"}, true},
      {":-a:", {":-a:"}, true},
      {"x:-a -b", {"x:-a", "-b"}, true},
      {"-a\u00a0-b", {"-a", "-b"}, true},
      // The line's way to say "no arguments": none, and not lc0's.
      {"<none>", {}, true},
      {" <none>\t", {}, true},
      {"<none> -a", {"<none>", "-a"}, true},
  };
  for (const auto& c : cases) {
    auto [args, use] = parseProfileArgs(c.raw);
    EXPECT_EQ(args, c.args) << quote(c.raw);
    EXPECT_EQ(use, c.use) << quote(c.raw);
  }
}

// A ".." above the root vanishes, while a relative ".." that cannot fold is kept. joinPath drops
// empty elements and cleans the result, so {".", "../x"} gives "../x", but an all-empty join gives
// "" rather than ".".
TEST(Profiles, CleanAndJoinPathsLexically) {
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"//abc", "/abc"},
      {"abc//def", "abc/def"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/..", "abc"},
      {"abc/../../..", "../.."},
      {"/abc/../../..", "/"},
      {"/..", "/"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/./../def", "def"},
      {"abc/../..", ".."},
      {"a/../b/./../c/..", "."},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(cleanPath(in), want) << in;
  EXPECT_EQ(joinPath({"a", "b", "c"}), "a/b/c");
  EXPECT_EQ(joinPath({"", "a", "", "b"}), "a/b");
  EXPECT_EQ(joinPath({"/", "a"}), "/a");
  EXPECT_EQ(joinPath({"a/", "/b/"}), "a/b");
  EXPECT_EQ(joinPath({".", "../x"}), "../x");
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(joinPath({}), "");
}

}  // namespace
}  // namespace corvane
