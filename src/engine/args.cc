/*
 * Builds the argument list an engine is started with. An engine with static arguments uses them as
 * they are. Otherwise a weights path is resolved, from the weights setting or by walking the
 * search roots, and put into the default lc0 flags. resolveEngineArgs runs that resolution through
 * runBlocking and builds the list from the result. The walk visits entries sorted by name, so the
 * first weights file found does not depend on readdir order.
 */
#include "engine/args.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "base/text.h"
#include "io/blocking.h"

namespace corvane {

namespace {

// Lexical clean of a slash-separated path: no empty or "." elements, ".." folded into its
// parent where there is one, no trailing slash; "" and "." both become ".".
std::string cleanPath(const std::string& path) {
  // A ".." at the root is dropped, while a relative ".." that cannot fold is kept. For
  // "abc/../..", abc is popped, then the second ".." finds nothing to fold and is pushed, giving
  // "..".
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

// Compared in lower case, so "NET.PB.GZ" counts as weights.
bool isWeightsName(const std::string& name) {
  std::string lower = toLower(name);
  auto endsWith = [&](std::string_view suffix) {
    return lower.size() >= suffix.size() &&
           lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return endsWith(".pb") || endsWith(".pb.gz");
}

// `type` is the readdir d_type, which may be DT_UNKNOWN and is then settled with lstat.
struct DirEntry {
  std::string name;
  unsigned char type;
};

// `shownPrefix` is "" or ends in '/'.
void walk(const std::string& dir, const std::string& shownPrefix, std::vector<std::string>& out) {
  std::vector<DirEntry> entries;
  {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), e->d_type});
    }
    ::closedir(d);  // before descending, so a deep tree holds no more than one open directory
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });

  for (const DirEntry& e : entries) {
    std::string fsPath = dir + "/" + e.name;
    // A link reports DT_LNK, not DT_DIR, so it is never descended; a link with a weights name is
    // still listed.
    bool isDir = e.type == DT_DIR;
    if (e.type == DT_UNKNOWN) {
      struct stat st;
      // lstat, so a link is not followed here either; an entry that cannot be stat'ed is skipped.
      if (::lstat(fsPath.c_str(), &st) != 0) continue;
      isDir = S_ISDIR(st.st_mode);
    }
    std::string shown = shownPrefix + e.name;
    if (isDir) {
      // Directories whose names begin with '.' are skipped; files are not.
      if (e.name[0] != '.') walk(fsPath, shown + "/", out);
    } else if (isWeightsName(e.name) && std::find(out.begin(), out.end(), shown) == out.end()) {
      out.push_back(std::move(shown));
    }
  }
}

}  // namespace

namespace internal {

void collectWeights(const std::string& dir, const std::string& shownRoot,
                    std::vector<std::string>& out) {
  // Only the shown prefix is cleaned; "." gives "", "/" gives "/", and "/data/" gives "/data/".
  std::string root = cleanPath(shownRoot);
  std::string prefix = root == "." ? "" : root == "/" ? "/" : root + "/";
  walk(dir, prefix, out);
}

}  // namespace internal

// Flag order is fixed, and --backend-opts is added only when its setting is not blank.
std::vector<std::string> buildDefaultLc0Args(const std::string& weights, const Config& cfg) {
  std::vector<std::string> args = {
      "-w",
      weights,
      "--backend=" + cfg.backend,
      fmt::format("--threads={}", cfg.threads),
      fmt::format("--nncache={}", cfg.nncache),
      fmt::format("--minibatch-size={}", cfg.minibatchSize),
      fmt::format("--max-prefetch={}", cfg.maxPrefetch),
  };
  if (!isBlank(cfg.backendOpts)) args.push_back("--backend-opts=" + cfg.backendOpts);
  return args;
}

// Results follow the roots in the order given, each root's files in sorted order; a root that is
// missing, or is not a directory, is skipped.
std::vector<std::string> discoverWeights(const std::vector<std::string>& roots) {
  std::vector<std::string> found;
  for (const std::string& root : roots) {
    struct stat st;
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // A root that is a link to a directory passes the check above but is not descended into,
    // like any other link met by the walk.
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    internal::collectWeights(root, root, found);
  }
  return found;
}

Result<std::string> resolveWeights(const std::string& flagValue,
                                   const std::vector<std::string>& roots) {
  std::string path(trim(flagValue));
  // An empty value or the autodiscover word walks the roots and takes the first file found.
  if (path.empty() || path == kAutodiscoverWeights) {
    std::vector<std::string> found = discoverWeights(roots);
    if (found.empty()) return Error::make("no weights found (set --weights or mount under /data)");
    logf("autodiscovered weights at {}", found.front());
    return found.front();
  }
  struct stat st;
  // An explicit path only has to exist; its type is not checked, and the trimmed path is returned.
  if (::stat(path.c_str(), &st) != 0) {
    Error cause = Error::fromErrno(errno, "stat", path);
    return Error::wrap(fmt::format("weights not found at {}", path), cause);
  }
  return path;
}

asio::awaitable<Result<std::vector<std::string>>> resolveEngineArgs(const EngineSpec& engine,
                                                                    const Config& cfg) {
  // Static arguments return at once, with no file system access.
  if (engine.useStaticArgs) co_return engine.staticArgs;
  // Named first: g++ 12 mishandles a closure temporary inside a co_await expression.
  auto resolve = [flag = cfg.weights, roots = cfg.weightsSearchRoots] {
    return resolveWeights(flag, roots);
  };
  // The stat calls and the directory walk are handed to runBlocking instead of running inside the
  // coroutine.
  Result<std::string> weights = co_await runBlocking(std::move(resolve));
  if (!weights.ok()) co_return weights.err;
  co_return buildDefaultLc0Args(weights.value, cfg);
}

}  // namespace corvane
