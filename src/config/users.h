// The users file: who may use the engine ports, each with a token of their own. One user a
// line, "NAME sha256:HEX [ENGINE,ENGINE...]", blank lines and "#" comment lines skipped. HEX
// is the SHA-256 of the user's token (`corvane -hash-token` prints it), so the file holds no
// token; the optional list names the engines the user may use (every engine when absent).
// A UserTable is plain data, built whole by loadUsers (at start-up on the main thread, and at
// a reload on the blocking pool), never changed afterwards and shared read-only: the server
// holds the current one, and each session keeps the one it was accepted with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "io/digest.h"

namespace corvane {

// The name the single token (-auth-token-env) goes by when a users file is set too.
inline constexpr std::string_view kSingleTokenUser = "token";

// The largest users file read, in bytes.
inline constexpr std::size_t kMaxUsersFile = 1024 * 1024;

struct UserEntry {
  std::string name;
  Sha256 tokenHash{};
  // The engines the user may use; nothing: all of them.
  std::optional<std::vector<std::string>> engines;
  int line = 0;  // where the file has it

  bool mayUse(std::string_view engine) const;
};

struct UserTable {
  std::vector<UserEntry> users;  // in file order
};

// What a file is checked against besides its own lines.
struct UsersCheck {
  // Every engine of the table: an engine list names only these.
  std::vector<std::string> engineNames;
  // The single token is set as well, so the name "token" is taken.
  bool singleToken = false;
};

// The users of a file's text. Errors name the line ("line 3: ..."); none ever quotes a
// hash.
Result<UserTable> parseUsers(std::string_view text, const UsersCheck& check);

// Reads and parses the file at `path` (at most kMaxUsersFile bytes). Errors read
// "users file PATH: ...". Blocking: not for the io thread once it runs.
Result<UserTable> loadUsers(const std::string& path, const UsersCheck& check);

}  // namespace corvane
