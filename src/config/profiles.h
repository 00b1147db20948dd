// The profiles file: one engine per line ("name port executable [arguments]"), blank lines
// and "#" comment lines skipped. loadProfiles reads and checks the whole file at start-up;
// the other functions turn an entry into the parts of an EngineSpec. Everything here runs on
// the main thread before any task exists; nothing but loadProfiles touches the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvane {

struct ProfileEntry {
  std::string name;
  std::string port;        // as written
  std::string executable;  // as written
  std::string args;        // trimmed; empty when the line has none
};

// The longest line, in bytes before its line feed (a carriage return included).
inline constexpr size_t kMaxProfileLine = 65535;

// Reads the profiles file at `path` (used as given). Errors: "open profiles %s: %w",
// "invalid profile line %d: %q", "invalid port on line %d: %q", "duplicate port on line
// %d: %q", "read profiles %s: %w" (also for an over-long line) and "no usable profiles in
// %s". Line numbers count every line, blank and comment lines too. Never returns an empty
// list without an error. With `sharedPorts` (-pools), lines may share a port text: they form
// one pool.
Result<std::vector<ProfileEntry>> loadProfiles(const std::string& path, bool sharedPorts = false);

// The fields of an engine line: three runs without white space (space, tab, LF, FF, CR),
// separated by such white space, and optionally white space and the rest of the line.
// Other space characters, such as U+00A0 or a vertical tab, belong to a field.
struct ProfileLineMatch {
  std::string_view name;
  std::string_view port;
  std::string_view executable;
  std::string_view rest;  // empty when the line has no fourth part
};
std::optional<ProfileLineMatch> matchProfileLine(std::string_view line);

// The host every profile listener opens on, from the listen setting: its host part,
// "0.0.0.0" when that is empty, "127.0.0.1" when the setting does not split.
std::string listenHost(const std::string& listenAddr);

// The directory of the profiles file, cleaned; "." for a path without a slash.
std::string profileBaseDir(const std::string& profilesPath);

// The executable of an entry: an absolute path as it is; a bare name inside a directory named
// after the engine under `baseDir`; any other relative path under `baseDir`. A backslash
// counts as "not bare" but is no separator. A result without a slash (a path that cleans to a
// bare name) gets "./" in front: a path in the file is never looked for on PATH.
std::string resolveProfileExecutable(const std::string& baseDir, const ProfileEntry& p);

// The fixed argument list of an entry and whether to use it: nothing (false) for a blank
// text; the colon form "-a:-b c" when every piece holds a leading dash and there are several;
// otherwise the pieces between runs of white space. The text "<none>" alone is an empty list
// that is used (true): an engine started without arguments rather than with lc0's.
inline constexpr std::string_view kNoArguments = "<none>";
std::pair<std::vector<std::string>, bool> parseProfileArgs(std::string_view raw);

// Lexical path cleaning as Go's path.Clean: one slash between elements, no "." elements,
// ".." removing its parent where there is one (and dropped right after the root), no
// trailing slash but for the root, "." for an empty result.
std::string cleanPath(std::string_view path);

// The non-empty parts joined with "/" and cleaned; "" when every part is empty.
std::string joinPath(const std::vector<std::string_view>& parts);

}  // namespace corvane
