/*
 * Tests buildEngineSpecs in both of its modes. With a blank profiles path it yields one engine
 * copied verbatim from the options; with a profiles file it yields one engine per line, with
 * addresses built from the host of cfg.listen. It also pins listenPort's fallback to the whole
 * text and shows that profile load errors pass through unchanged. ProfileModeTest writes a
 * three-line profiles file into a fresh temporary directory for each test and removes the
 * directory afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "config/config.h"

namespace corvane {
namespace {

// Without profiles the table is one engine made of the options themselves, and runs the
// default argument list (no fixed arguments).
TEST(EngineTable, DefaultOptionsGiveOneEngine) {
  const Config cfg;
  Result<std::vector<EngineSpec>> got = buildEngineSpecs(cfg);
  ASSERT_TRUE(got.ok()) << got.err.message();
  ASSERT_EQ(got.value.size(), 1u);
  const EngineSpec& e = got.value[0];
  EXPECT_EQ(e.name, cfg.engineName);
  EXPECT_EQ(e.listenAddr, cfg.listen);
  // For the default listen address the port is the text after the last colon.
  EXPECT_EQ(e.port, cfg.listen.substr(cfg.listen.rfind(':') + 1));
  EXPECT_EQ(e.lc0Path, cfg.lc0Path);
  EXPECT_EQ(e.execPathLabel, cfg.lc0Path);
  EXPECT_TRUE(e.staticArgs.empty());
  EXPECT_FALSE(e.useStaticArgs);
  EXPECT_FALSE(e.everyAddress);
}

TEST(EngineTable, SingleEngineModeUsesOptionsUntrimmed) {
  struct Case {
    std::string listen;
    std::string profiles;
    std::string port;
  };
  const Case cases[] = {
      {"[::1]:6000", "", "6000"},     {":7000", "", "7000"},        {"localhost", "", "localhost"},
      {" 1.2.3.4:80 ", " \t", "80 "}, {"a:b:c", "\u00a0", "a:b:c"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.listen = c.listen;
    cfg.profiles = c.profiles;
    cfg.engineName = " name ";
    cfg.lc0Path = "lc0 ";
    Result<std::vector<EngineSpec>> got = buildEngineSpecs(cfg);
    ASSERT_TRUE(got.ok()) << c.listen;
    ASSERT_EQ(got.value.size(), 1u);
    const EngineSpec& e = got.value[0];
    EXPECT_EQ(e.port, c.port) << c.listen;
    EXPECT_EQ(e.listenAddr, c.listen);
    EXPECT_EQ(e.name, " name ");
    EXPECT_EQ(e.lc0Path, "lc0 ");
    EXPECT_EQ(e.execPathLabel, "lc0 ");
  }
}

TEST(EngineTable, ListenPortIsThePortPartOrTheWholeText) {
  // "host:" gives an empty port, while "[::1]" has no port at all and so comes back whole.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:5555", "5555"}, {"[::1]:6000", "6000"}, {":7000", "7000"}, {"host:", ""},
      {"localhost", "localhost"}, {"[::1]", "[::1]"},     {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(listenPort(in), want) << in;
}

class ProfileModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the new directory's name afterwards.
    char tmpl[] = "/tmp/corvane-engines-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/profiles.conf";
    // The expectations below show how executables resolve: a relative path is taken against the
    // profiles file's directory ("lc0" for maia becomes dir_/maia/lc0, "bin/lc0" becomes
    // dir_/bin/lc0), and "/opt/lc0" stays as written. The arguments of the third line split at the
    // colon into "-w /w/a.pb" and "--threads=2", while those of the second line split at spaces.
    std::ofstream(path_) << "# engines\n"
                            "maia 5556 lc0\n"
                            "big 5558 bin/lc0 --threads=4 --backend=cuda\n"
                            "t2 5560 /opt/lc0 -w /w/a.pb:--threads=2\n";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string dir_;
  std::string path_;
};

TEST_F(ProfileModeTest, EveryProfileLineBecomesAnEngineInFileOrder) {
  struct Case {
    std::string listen;
    std::vector<std::string> addrs;
    bool everyAddress;  // dual-stack: only an empty host means every address, IPv6 too
  };
  const Case cases[] = {
      {"127.0.0.1:5555", {"127.0.0.1:5556", "127.0.0.1:5558", "127.0.0.1:5560"}, false},
      {"[::1]:5555", {"[::1]:5556", "[::1]:5558", "[::1]:5560"}, false},
      {":5555", {"0.0.0.0:5556", "0.0.0.0:5558", "0.0.0.0:5560"}, true},
      {"0.0.0.0:5555", {"0.0.0.0:5556", "0.0.0.0:5558", "0.0.0.0:5560"}, false},
      {"localhost", {"127.0.0.1:5556", "127.0.0.1:5558", "127.0.0.1:5560"}, false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.profiles = path_;
    cfg.listen = c.listen;
    Result<std::vector<EngineSpec>> got = buildEngineSpecs(cfg);
    ASSERT_TRUE(got.ok()) << got.err.message();
    ASSERT_EQ(got.value.size(), 3u);
    std::vector<std::string> addrs;
    for (const EngineSpec& e : got.value) {
      addrs.push_back(e.listenAddr);
      EXPECT_EQ(e.everyAddress, c.everyAddress) << c.listen;
    }
    EXPECT_EQ(addrs, c.addrs) << c.listen;
  }

  Config cfg;
  cfg.profiles = path_;
  std::vector<EngineSpec> specs = buildEngineSpecs(cfg).value;
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].name, "maia");
  EXPECT_EQ(specs[0].port, "5556");
  EXPECT_EQ(specs[0].lc0Path, dir_ + "/maia/lc0");
  EXPECT_EQ(specs[0].execPathLabel, dir_ + "/maia/lc0");
  EXPECT_FALSE(specs[0].useStaticArgs);
  EXPECT_TRUE(specs[0].staticArgs.empty());
  EXPECT_EQ(specs[1].name, "big");
  EXPECT_EQ(specs[1].lc0Path, dir_ + "/bin/lc0");
  EXPECT_TRUE(specs[1].useStaticArgs);
  EXPECT_EQ(specs[1].staticArgs, (std::vector<std::string>{"--threads=4", "--backend=cuda"}));
  EXPECT_EQ(specs[2].lc0Path, "/opt/lc0");
  EXPECT_EQ(specs[2].staticArgs, (std::vector<std::string>{"-w /w/a.pb", "--threads=2"}));
}

TEST_F(ProfileModeTest, ProfilesPathIsUsedAsHeldAndErrorsPassThrough) {
  Config cfg;
  // The trailing space makes the path name no existing file, and the message shows the untrimmed
  // path nested under "open profiles".
  cfg.profiles = path_ + " ";
  Result<std::vector<EngineSpec>> got = buildEngineSpecs(cfg);
  EXPECT_EQ(got.err.message(), "open profiles " + cfg.profiles + ": open " + cfg.profiles +
                                   ": no such file or directory");

  // Both lines use port 1, and the error names the second line, where the duplicate appears.
  std::ofstream(path_) << "a 1 x\nb 1 y\n";
  cfg.profiles = path_;
  EXPECT_EQ(buildEngineSpecs(cfg).err.message(), R"(duplicate port on line 2: "1")");
}

}  // namespace
}  // namespace corvane
