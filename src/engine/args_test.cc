/*
 * Tests for building lc0 arguments, resolving and searching for weights, and resolving an engine's
 * arguments, each run against a scratch tree under /tmp that the test builds and removes itself.
 * Expected paths and messages are written with "$" for the tree's root, and Tree::expand or an
 * in-place replace turns them into real paths before comparing. resolveEngineArgs is a coroutine,
 * so runResolve drives it to completion on a private io_context.
 */
#include "engine/args.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <climits>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "testing/harness.h"

namespace corvane {
namespace {

using testing::LogCapture;

using Strings = std::vector<std::string>;

// A scratch directory filled from a list: "a/b.pb" is a file (parents made as needed),
// "a/" a directory, "a -> target" a symbolic link. "$" in texts stands for its path.
class Tree {
 public:
  // mkdtemp creates the directory and rewrites the X's of `tmpl` in place, so root_ must copy the
  // name before `tmpl` goes out of scope.
  Tree() {
    char tmpl[] = "/tmp/corvane-args-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  explicit Tree(const Strings& entries) : Tree() {
    for (const std::string& e : entries) add(e);
  }
  // The path is single-quoted so the shell takes it as one word.
  ~Tree() { std::system(("rm -rf '" + root_ + "'").c_str()); }

  // An entry without " -> " gives npos, and substr(0, npos) keeps the whole entry as the name.
  // Link targets are expanded, so "$/w.pb" points at an absolute path in the tree, while a target
  // such as "/nonexistent/w.pb" is kept as written.
  void add(const std::string& entry) {
    // " -> " is four characters long, hence the `arrow + 4` below.
    size_t arrow = entry.find(" -> ");
    std::string name = entry.substr(0, arrow);
    makeParents(name);
    if (arrow != std::string::npos) {
      ::symlink(expand(entry.substr(arrow + 4)).c_str(), (root_ + "/" + name).c_str());
    } else if (name.back() == '/') {
      ::mkdir((root_ + "/" + name).c_str(), 0755);
    } else {
      // The temporary stream writes and closes at the end of the statement, so the file is
      // complete before the next entry is added.
      std::ofstream(root_ + "/" + name) << "weights";
    }
  }
  // Only a leading "$" is replaced: "$/a" becomes ROOT/a, while "" and "x$" come back unchanged.
  std::string expand(const std::string& s) const {
    return s.empty() || s[0] != '$' ? s : root_ + s.substr(1);
  }
  Strings expand(const Strings& list) const {
    Strings out;
    for (const std::string& s : list) out.push_back(expand(s));
    return out;
  }
  const std::string& path() const { return root_; }

 private:
  // This makes every directory before each slash except a trailing one, which add's mkdir creates
  // itself. For "r/a/deeper/z.pb" it makes r, r/a and r/a/deeper; a directory that already exists
  // just makes mkdir fail.
  void makeParents(const std::string& name) {
    for (size_t slash = name.find('/'); slash != std::string::npos && slash + 1 < name.size();
         slash = name.find('/', slash + 1)) {
      ::mkdir((root_ + "/" + name.substr(0, slash)).c_str(), 0755);
    }
  }
  std::string root_;
};

// This returns nullopt if the coroutine has not finished within ten seconds. An exception from it
// is rethrown inside the completion handler and so leaves run_for.
std::optional<Result<Strings>> runResolve(const EngineSpec& engine, const Config& cfg) {
  asio::io_context io;
  std::optional<Result<Strings>> out;
  asio::co_spawn(io, resolveEngineArgs(engine, cfg),
                 [&out](std::exception_ptr e, Result<Strings> r) {
                   if (e) std::rethrow_exception(e);
                   out = std::move(r);
                 });
  io.run_for(std::chrono::seconds(10));
  return out;
}

TEST(Lc0Args, BuildsTheDefaultListFromTheSettings) {
  struct Case {
    std::string name;
    void (*edit)(Config&);
    Strings want;
  };
  const std::vector<Case> cases = {
      {"defaults",
       [](Config&) {},
       {"-w", "W", "--backend=cudnn-fp16", "--threads=2", "--nncache=200000", "--minibatch-size=0",
        "--max-prefetch=32"}},
      {"blank backend options",
       [](Config& c) { c.backendOpts = " \t "; },
       {"-w", "W", "--backend=cudnn-fp16", "--threads=2", "--nncache=200000", "--minibatch-size=0",
        "--max-prefetch=32"}},
      {"backend options kept untrimmed",
       [](Config& c) { c.backendOpts = " x=1 "; },
       {"-w", "W", "--backend=cudnn-fp16", "--threads=2", "--nncache=200000", "--minibatch-size=0",
        "--max-prefetch=32", "--backend-opts= x=1 "}},
      {"empty backend and other numbers",
       [](Config& c) {
         c.backend = "";
         c.threads = 16;
         c.nncache = 0;
         c.minibatchSize = 256;
         c.maxPrefetch = -1;
       },
       {"-w", "W", "--backend=", "--threads=16", "--nncache=0", "--minibatch-size=256",
        "--max-prefetch=-1"}},
  };
  for (const Case& c : cases) {
    Config cfg;
    c.edit(cfg);
    EXPECT_EQ(buildDefaultLc0Args("W", cfg), c.want) << c.name;
  }
  Config cfg;
  // The default weights value is passed through unchanged, because buildDefaultLc0Args never
  // resolves it.
  EXPECT_EQ(buildDefaultLc0Args(cfg.weights, cfg)[1], "/data/weights.pb.gz");
}

// A directory passes because any kind of file counts. A dangling link fails because stat follows
// it. "w.pb/x" fails with ENOTDIR. The marker is compared case-sensitively, so an upper-cased one
// is stat'ed as a relative path.
TEST(ResolveWeights, ChecksAnExplicitPathAndPassesItTrimmed) {
  Tree tree({"w.pb", "dir/", "link.pb -> $/w.pb", "dangling.pb -> $/gone.pb"});
  struct Case {
    std::string flag;
    std::string want;  // the path, or the error message
  };
  const std::vector<Case> cases = {
      {"  $/w.pb \t", "$/w.pb"},
      {"$/dir", "$/dir"},
      {"$/link.pb", "$/link.pb"},
      {"$/missing.pb",
       "weights not found at $/missing.pb: stat $/missing.pb: no such file or directory"},
      {" $/dangling.pb ",
       "weights not found at $/dangling.pb: stat $/dangling.pb: no such file or directory"},
      {"$/w.pb/x", "weights not found at $/w.pb/x: stat $/w.pb/x: not a directory"},
      {" <AUTODISCOVER> ",
       "weights not found at <AUTODISCOVER>: stat <AUTODISCOVER>: no such file or directory"},
  };
  for (const Case& c : cases) {
    // A leading "$" only expands at the start, so put the spaces back around the expansion.
    size_t lead = c.flag.find_first_not_of(" \t");
    std::string flag = c.flag.substr(0, lead) + tree.expand(c.flag.substr(lead));
    Result<std::string> got = resolveWeights(flag, {tree.path()});
    std::string want = c.want;
    // Each "$" is replaced in turn, because an error message names the path twice.
    for (size_t at; (at = want.find('$')) != std::string::npos;) want.replace(at, 1, tree.path());
    EXPECT_EQ(got.ok() ? got.value : got.err.message(), want) << c.flag;
  }
  // With no roots and an explicit path, the failure still carries the errno from stat.
  EXPECT_EQ(resolveWeights(tree.path() + "/missing.pb", {}).err.errnum(), ENOENT);
}

TEST(ResolveWeights, QueriesARelativePathAgainstTheWorkingDirectoryAndKeepsItRelative) {
  Tree tree({"w.pb"});
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::string up;
  // This adds one "../" per slash that is not the last character. For a working directory of
  // "/home/u" it gives "../../", which climbs to "/"; for "/" it gives nothing.
  for (const char* p = cwd; *p; ++p) up += *p == '/' && p[1] ? "../" : "";
  std::string relative = up + tree.path().substr(1) + "/w.pb";
  Result<std::string> got = resolveWeights(" " + relative, {});
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(got.value, relative);
}

// The second call runs stat again, so a file removed between calls is reported.
TEST(ResolveWeights, NoticesAFileRemovedSinceTheLastCall) {
  Tree tree({"w.pb"});
  std::string path = tree.path() + "/w.pb";
  EXPECT_TRUE(resolveWeights(path, {}).ok());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(resolveWeights(path, {}).err.message(),
            "weights not found at " + path + ": stat " + path + ": no such file or directory");
}

TEST(ResolveWeights, SearchesForAnEmptyOrAutodiscoverOption) {
  Tree tree({"first/a.pb", "first/b.pb", "second/c.pb"});
  Strings roots = tree.expand(Strings{"$/missing", "$/first", "$/second"});
  // Blank or whitespace-padded values are trimmed before the marker check. The missing first root
  // is skipped, and the first match of "first" wins over b.pb and c.pb.
  for (const char* flag : {"", "   ", "<autodiscover>", " \t<autodiscover> \n"}) {
    LogCapture log;
    Result<std::string> got = resolveWeights(flag, roots);
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(got.value, tree.path() + "/first/a.pb") << "flag '" << flag << "'";
    // A fresh capture per flag, so exactly one line means one log entry per search.
    Strings logged = log.matching({"autodiscovered weights at "});
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "autodiscovered weights at " + tree.path() + "/first/a.pb");
  }
}

TEST(ResolveWeights, FailsWhenTheSearchFindsNothing) {
  Tree tree({"empty/", "other/w.txt"});
  // Both an empty root list and roots holding only non-matching files give the same error.
  for (const Strings& roots :
       {Strings{}, tree.expand(Strings{"$/missing", "$/empty", "$/other"})}) {
    EXPECT_EQ(resolveWeights("<autodiscover>", roots).err.message(),
              "no weights found (set --weights or mount under /data)");
  }
}

TEST(DiscoverWeights, WalksTheRootsInOrderDepthFirstByByteOrder) {
  struct Case {
    std::string name;
    Strings entries;
    Strings roots;
    Strings want;
  };
  // In byte order, 'B' (0x42) sorts before 'a', and "a" sorts before "a.pb" because it is a prefix
  // of it, so a/ and its contents come between. The two-byte name starting 0xc3 sorts after
  // "z.pb". Cleaned roots such as "$/r/./" or "$/other/../r" name the same files, and each file is
  // kept only once.
  const std::vector<Case> cases = {
      {"a directory and its contents before later names; capitals first",
       {"r/b.pb", "r/B.pb", "r/a.pb", "r/a/x.pb", "r/a/y.txt", "r/a/deeper/z.pb", "r/\xc3\xa9.pb",
        "r/z.pb"},
       {"$/r"},
       {"$/r/B.pb", "$/r/a/deeper/z.pb", "$/r/a/x.pb", "$/r/a.pb", "$/r/b.pb", "$/r/z.pb",
        "$/r/\xc3\xa9.pb"}},
      {"every match of a root before any of the next",
       {"r1/z.pb", "r2/a.pb", "r2/sub/b.pb", "r3/m.pb"},
       {"$/r3", "$/r1", "$/r2"},
       {"$/r3/m.pb", "$/r1/z.pb", "$/r2/a.pb", "$/r2/sub/b.pb"}},
      {"hidden directories skipped, hidden files and a hidden root kept",
       {"r/.cache/w.pb", "r/.w.pb", "r/sub/.git/x.pb", "r/sub/ok.pb", ".hidden/h.pb"},
       {"$/r", "$/.hidden"},
       {"$/r/.w.pb", "$/r/sub/ok.pb", "$/.hidden/h.pb"}},
      {"names matched after lower-casing; directories never match",
       {"r/W.PB", "r/net.Pb.Gz", "r/.pb", "r/w.pb.gz.part", "r/w.gz", "r/w.pbgz",
        "r/w.pb/inner.txt", "r/x.PB.GZ", "r/\xc3\x84NET.PB", "r/pb", "r/w.pb.gz/"},
       {"$/r"},
       {"$/r/.pb", "$/r/W.PB", "$/r/net.Pb.Gz", "$/r/x.PB.GZ", "$/r/\xc3\x84NET.PB"}},
      {"links are judged by their own names and never descended",
       {"real/x.pb", "r/link.pb -> /nonexistent/w.pb", "r/weights.pb -> $/real/x.pb",
        "r/linkdir -> $/real", "r/dirlink.pb -> $/real", "rootlink -> $/real"},
       {"$/rootlink", "$/r"},
       {"$/r/dirlink.pb", "$/r/link.pb", "$/r/weights.pb"}},
      {"missing roots and roots that are files are skipped",
       {"file.pb", "r/w.pb"},
       {"$/missing", "$/file.pb", "$/r"},
       {"$/r/w.pb"}},
      {"each path once, with the root cleaned",
       {"r/w.pb", "other/"},
       {"$/r", "$/r/", "$/r/./", "$/other/../r"},
       {"$/r/w.pb"}},
      {"no roots at all", {"r/w.pb"}, {}, {}},
  };
  // Each case gets its own tree, removed when the iteration ends.
  for (const Case& c : cases) {
    Tree tree(c.entries);
    EXPECT_EQ(discoverWeights(tree.expand(c.roots)), tree.expand(c.want)) << c.name;
  }
}

TEST(DiscoverWeights, NamesMatchesUnderTheWorkingDirectoryRelatively) {
  Tree tree({"r/w.pb", "r/nets/v.pb", "r/.cache/x.pb"});
  struct Case {
    std::string shownRoot;
    Strings want;
  };
  // The shown root is joined lexically and cleaned: "./sub/" gives "sub/…", and "/" gives
  // "/nets/…". The hidden .cache directory contributes nothing.
  const std::vector<Case> cases = {
      {".", {"nets/v.pb", "w.pb"}},
      {"./", {"nets/v.pb", "w.pb"}},
      {"/", {"/nets/v.pb", "/w.pb"}},
      {"/data", {"/data/nets/v.pb", "/data/w.pb"}},
      {"./sub/", {"sub/nets/v.pb", "sub/w.pb"}},
  };
  for (const Case& c : cases) {
    Strings got;
    internal::collectWeights(tree.path() + "/r", c.shownRoot, got);
    EXPECT_EQ(got, c.want) << c.shownRoot;
  }
  // A match already present in `out` is not appended again; only new matches follow it.
  Strings got = {"w.pb"};
  internal::collectWeights(tree.path() + "/r", ".", got);
  EXPECT_EQ(got, (Strings{"w.pb", "nets/v.pb"}));
}

// The weights path does not exist and there are no roots, so success shows that no resolution ran.
// The list, including its empty element, comes back as given.
TEST(ResolveEngineArgs, CopiesFixedArgumentsWithoutLookingForWeights) {
  EngineSpec engine;
  engine.useStaticArgs = true;
  engine.staticArgs = {"--uci", "", "-x 1"};
  Config cfg;
  cfg.weights = "/nonexistent/weights.pb";
  cfg.weightsSearchRoots = {};
  auto got = runResolve(engine, cfg);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << got->err.message();
  EXPECT_EQ(got->value, engine.staticArgs);
}

TEST(ResolveEngineArgs, BuildsTheDefaultListOrFailsWithTheWeightsError) {
  Tree tree({"w.pb", "found/n.pb.gz"});
  struct Case {
    std::string weights;
    std::string want;  // the weights element, or the error
  };
  const std::vector<Case> cases = {
      {" $/w.pb", "$/w.pb"},
      {"<autodiscover>", "$/found/n.pb.gz"},
      {"$/gone.pb", "weights not found at $/gone.pb: stat $/gone.pb: no such file or directory"},
  };
  for (const Case& c : cases) {
    EngineSpec engine;
    Config cfg;
    // Only spaces are split off here, matching the padding used in the cases.
    size_t lead = c.weights.find_first_not_of(' ');
    cfg.weights = c.weights.substr(0, lead) + tree.expand(c.weights.substr(lead));
    cfg.weightsSearchRoots = {tree.path() + "/found"};
    auto got = runResolve(engine, cfg);
    ASSERT_TRUE(got.has_value()) << c.weights;
    std::string want = c.want;
    for (size_t at; (at = want.find('$')) != std::string::npos;) want.replace(at, 1, tree.path());
    // Error cases are told apart by their message prefix, and a failed Result carries an empty
    // value.
    if (want.rfind("weights not found", 0) == 0) {
      EXPECT_EQ(got->err.message(), want);
      EXPECT_TRUE(got->value.empty());
    } else {
      ASSERT_TRUE(got->ok()) << got->err.message();
      // The expected list is built from the resolved path, so only the weights element can differ.
      EXPECT_EQ(got->value, buildDefaultLc0Args(want, cfg));
    }
  }
}

// The log line written during the search records its thread, and that thread must not be the
// test's own thread, which ran the io_context.
TEST(ResolveEngineArgs, SearchesOffTheIoThread) {
  Tree tree({"w.pb"});
  EngineSpec engine;
  Config cfg;
  cfg.weights = "";
  cfg.weightsSearchRoots = {tree.path()};
  LogCapture log;
  auto got = runResolve(engine, cfg);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << got->err.message();
  ASSERT_EQ(log.matching({"autodiscovered weights at"}).size(), 1u);
  ASSERT_EQ(log.threads().size(), 1u);
  EXPECT_NE(log.threads()[0], std::this_thread::get_id());
}

}  // namespace
}  // namespace corvane
