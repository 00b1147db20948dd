/*
 * Turns a users file into a UserTable. loadUsers reads the file through readSmallFile, bounded by
 * kMaxUsersFile, and parseUsers walks the text line by line, trimming each line and skipping blank
 * and '#' lines. parseUserLine takes a name field and a hash field, checks them, and hands any
 * remaining text to parseEngineList. parseUsers then rejects a name or a token digest already seen
 * on an earlier line. Each line error is wrapped with "line N", and loadUsers adds the file path
 * in front.
 */
#include "config/users.h"

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/text.h"
#include "config/small_file.h"

namespace corvane {

namespace {

// Matched exactly and case-sensitively; only the hex digits after it may be upper case.
constexpr std::string_view kHashPrefix = "sha256:";

// Either case maps to its digit value, so 'B' and 'b' are both 11; anything else gives -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// After the prefix there must be exactly twice as many hex digits as the digest has bytes. Each
// pair becomes one byte, high digit first: "ff" gives 15*16+15 = 255.
std::optional<Sha256> parseHash(std::string_view field) {
  if (field.substr(0, kHashPrefix.size()) != kHashPrefix) return std::nullopt;
  field.remove_prefix(kHashPrefix.size());
  Sha256 out{};
  // A wrong length is rejected before any digit is read, so the loop never indexes past the field.
  if (field.size() != out.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(field[2 * i]);
    int lo = hexValue(field[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// Names go into log lines as `user=NAME` and into metric labels: plain characters only, so
// that a log line stays easy to read and to search.
bool validName(std::string_view name) {
  // An empty name fails, and only ASCII letters, digits and . _ - @ pass, so any non-ASCII byte
  // fails.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '@';
  });
}

// The first field of `s` from `pos` (runs of white space between fields), moving `pos` past
// it and the white space after it.
std::string_view takeField(std::string_view s, std::size_t& pos) {
  // '\n' is not listed because parseUsers has already split the text at it.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r'; };
  // If `pos` already sits on white space the field comes back empty; callers start on a trimmed
  // line.
  std::size_t begin = pos;
  while (pos < s.size() && !space(s[pos])) ++pos;
  std::string_view field = s.substr(begin, pos - begin);
  while (pos < s.size() && space(s[pos])) ++pos;
  return field;
}

// The loop runs while begin <= size, so a trailing comma yields one more empty piece and fails.
// For "gpu0,", the first piece is "gpu0", then begin is 5, which equals the size, and the empty
// piece is an error. Each piece must be a single field that names an engine in `check`.
Result<std::vector<std::string>> parseEngineList(std::string_view text, const UsersCheck& check) {
  std::vector<std::string> engines;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    // With no comma left, find gives npos and the piece runs to the end of the text.
    std::size_t comma = std::min(text.find(',', begin), text.size());
    std::string_view piece = trim(text.substr(begin, comma - begin));
    if (piece.empty()) return Error::make("an empty engine name in the list");
    // A piece with inner white space, such as "gpu0 gpu1" or "# a note", is more than one field
    // and fails here.
    if (splitFields(piece).size() != 1) {
      return Error::make(
          fmt::format("engines are separated by commas, not by spaces: {}", quote(piece)));
    }
    if (std::find(check.engineNames.begin(), check.engineNames.end(), piece) ==
        check.engineNames.end()) {
      return Error::make(fmt::format("no engine is named {}", quote(piece)));
    }
    engines.emplace_back(piece);
    // After the last piece, comma is the size, so begin becomes size + 1 and the loop ends.
    begin = comma + 1;
  }
  return engines;
}

// One user line, already trimmed and neither blank nor a comment.
Result<UserEntry> parseUserLine(std::string_view line, const UsersCheck& check) {
  std::size_t pos = 0;
  std::string_view name = takeField(line, pos);
  std::string_view hash = takeField(line, pos);
  std::string_view rest = line.substr(pos);
  // A line with only a name has an empty hash field; this check runs before the name checks.
  if (hash.empty()) return Error::make("want NAME sha256:HEX [ENGINE,ENGINE...]");
  if (!validName(name)) {
    return Error::make(fmt::format(
        "the name {} holds a character other than letters, digits and . _ - @", quote(name)));
  }
  // The name "token" is refused only while the single token is set.
  if (check.singleToken && name == kSingleTokenUser) {
    return Error::make("the name \"token\" is taken by the single token (-auth-token-env)");
  }
  UserEntry user;
  user.name = std::string(name);
  std::optional<Sha256> digest = parseHash(hash);
  // Checked only after the name, so a bad name is reported before a bad digest on the same line.
  if (!digest) {
    // The field is left out of the message: it may well be a digest with a typo in it.
    return Error::make(
        "the second field must be sha256: and 64 hex digits "
        "(corvane -hash-token prints it)");
  }
  user.tokenHash = *digest;
  // No text after the hash leaves `engines` empty, which mayUse reads as every engine.
  if (!rest.empty()) {
    Result<std::vector<std::string>> engines = parseEngineList(rest, check);
    if (!engines.ok()) return engines.err;
    user.engines = std::move(engines.value);
  }
  return user;
}

}  // namespace

bool UserEntry::mayUse(std::string_view engine) const {
  // A user without a list may use any engine.
  if (!engines) return true;
  return std::find(engines->begin(), engines->end(), engine) != engines->end();
}

// lineNo counts every line, blank and comment lines included, so the numbers in errors match the
// file. A last line without '\n' is still read through the min below, and a final '\n' ends the
// loop without an extra empty line.
Result<UserTable> parseUsers(std::string_view text, const UsersCheck& check) {
  UserTable table;
  std::map<std::string, int> names;
  int lineNo = 0;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t lf = std::min(text.find('\n', begin), text.size());
    std::string_view line = trim(text.substr(begin, lf - begin));
    begin = lf + 1;
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    Result<UserEntry> user = parseUserLine(line, check);
    if (!user.ok()) return Error::wrap(fmt::format("line {}", lineNo), user.err);
    user.value.line = lineNo;
    // The map remembers the line where each name first appeared, for the error text.
    if (auto [at, fresh] = names.emplace(user.value.name, lineNo); !fresh) {
      return Error::make(fmt::format("line {}: user {} is already on line {}", lineNo,
                                     quote(user.value.name), at->second));
    }
    // Two users with one token could not be told apart.
    for (const UserEntry& other : table.users) {
      if (other.tokenHash == user.value.tokenHash) {
        return Error::make(fmt::format("line {}: user {} has the same token as {} on line {}",
                                       lineNo, quote(user.value.name), quote(other.name),
                                       other.line));
      }
    }
    table.users.push_back(std::move(user.value));
  }
  return table;
}

Result<UserTable> loadUsers(const std::string& path, const UsersCheck& check) {
  // One prefix for read errors and parse errors alike.
  const std::string context = fmt::format("users file {}", path);
  Result<std::string> text = readSmallFile(path, kMaxUsersFile);
  if (!text.ok()) return Error::wrap(context, text.err);
  Result<UserTable> table = parseUsers(text.value, check);
  if (!table.ok()) return Error::wrap(context, table.err);
  return table;
}

}  // namespace corvane
