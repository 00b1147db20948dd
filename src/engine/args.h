// Launch arguments of an engine process: an entry's fixed list, or the default lc0 list
// built from the settings with a weights path that is either given or found by a search of
// directory trees. Everything is built afresh on every call and nothing is cached, so a
// removed weights file is noticed by the next session. The file-system work (stat, the
// walk) blocks and runs on the blocking pool; resolveEngineArgs is the io thread's entry.
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace corvane {

// The weights option value that asks for the search, as does an empty value.
inline constexpr const char* kAutodiscoverWeights = "<autodiscover>";

// "-w WEIGHTS --backend=B --threads=N --nncache=N --minibatch-size=N --max-prefetch=N", plus
// "--backend-opts=OPTS" (untrimmed) when the backend options are not blank.
std::vector<std::string> buildDefaultLc0Args(const std::string& weights, const Config& cfg);

// The weights path for the option value `flagValue`, trimmed. Empty or "<autodiscover>"
// searches `roots` (discoverWeights) and takes the first candidate, logging
// "autodiscovered weights at PATH", or fails with "no weights found (set --weights or mount
// under /data)". Any other value must exist (stat, following links; any kind of file) or
// fails with "weights not found at PATH: stat PATH: REASON". Blocks on the file system.
Result<std::string> resolveWeights(const std::string& flagValue,
                                   const std::vector<std::string>& roots);

// Every file under `roots` whose lower-cased name ends in ".pb" or ".pb.gz", in search
// order: root by root, depth first, each directory's entries in byte order of their names,
// a directory before its contents. Links are never followed (a link is judged by its own
// name), hidden directories below a root are skipped, roots that are missing or are no
// directory are skipped, and so is everything under a root that is itself a link. Paths
// under the root "." are relative, without "./". Walk errors are ignored. Blocks on the
// file system.
std::vector<std::string> discoverWeights(const std::vector<std::string>& roots);

// The argument list for one start of `engine`: a copy of its fixed list when it has one,
// otherwise the default lc0 list with the weights resolved from cfg.weights and
// cfg.weightsSearchRoots on the blocking pool. Errors are those of resolveWeights,
// unchanged. Borrows `engine` and `cfg` until it completes (the session awaits it directly).
asio::awaitable<Result<std::vector<std::string>>> resolveEngineArgs(const EngineSpec& engine,
                                                                    const Config& cfg);

namespace internal {

// The walk of one root directory `dir` (taken as a directory without further checks),
// appending to `out` every match not already in it. Each match is named by `shownRoot`
// joined lexically with its path below `dir`, so a `shownRoot` of "." gives relative names.
void collectWeights(const std::string& dir, const std::string& shownRoot,
                    std::vector<std::string>& out);

}  // namespace internal

}  // namespace corvane
