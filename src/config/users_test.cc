/*
 * Tests the users file parser and loader. Text is built from digestOf fields, and parseUsers is
 * checked for the users, engine lists and line numbers it produces. Each bad-line error is checked
 * to begin with its expected text and to show no part of a digest. loadUsers is checked to put the
 * file in every error, and to fail at once when a FIFO or a device stands where the file should
 * be.
 */
#include "config/users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "testing/harness.h"

namespace corvane {
namespace {

// The "sha256:HEX" field text for a token, as the users file expects it.
std::string digestOf(std::string_view token) { return sha256Text(sha256(token)); }

// The digest with upper-case hex digits, which the file takes as well.
std::string toUpperHex(std::string hash) {
  // Starts at 7 to skip "sha256:", which must stay lower case because the prefix is compared
  // exactly.
  for (std::size_t i = 7; i < hash.size(); ++i) {
    if (hash[i] >= 'a' && hash[i] <= 'f') hash[i] = static_cast<char>(hash[i] - 'a' + 'A');
  }
  return hash;
}

// The engine names an engine list may use, with the single token unset.
UsersCheck engines() { return UsersCheck{{"gpu0", "gpu1", "sf"}, false}; }

TEST(Users, GoodLinesBecomeUsers) {
  const std::string text =
      "# the team\n"
      "\n"
      "alice " +
      digestOf("a-token") +
      "\n"
      "  bob\t" +
      digestOf("b-token") +
      "  gpu1, sf \r\n"
      "carol " +
      toUpperHex(digestOf("c-token")) +
      " gpu0\n"
      "d.e_f-g@club " +
      digestOf("d-token");
  Result<UserTable> table = parseUsers(text, engines());
  ASSERT_TRUE(table.ok()) << table.err;
  ASSERT_EQ(table.value.users.size(), 4u);
  const UserEntry& alice = table.value.users[0];
  EXPECT_EQ(alice.name, "alice");
  EXPECT_EQ(alice.line, 3);
  EXPECT_EQ(alice.tokenHash, sha256("a-token"));
  EXPECT_FALSE(alice.engines);
  EXPECT_TRUE(alice.mayUse("gpu0"));
  const UserEntry& bob = table.value.users[1];
  EXPECT_EQ(bob.line, 4);
  EXPECT_EQ(*bob.engines, (std::vector<std::string>{"gpu1", "sf"}));
  EXPECT_FALSE(bob.mayUse("gpu0"));
  EXPECT_TRUE(bob.mayUse("sf"));
  EXPECT_EQ(table.value.users[2].tokenHash, sha256("c-token"));
  EXPECT_EQ(table.value.users[3].name, "d.e_f-g@club");
}

// An empty table is not an error.
TEST(Users, AnEmptyFileAdmitsNobody) {
  for (const char* text : {"", "\n\n", "# nobody for now\n"}) {
    Result<UserTable> table = parseUsers(text, engines());
    ASSERT_TRUE(table.ok()) << table.err;
    EXPECT_TRUE(table.value.users.empty());
  }
}

// Errors are matched as prefixes, so the long message for the second-field case can be cut short
// in later rows.
TEST(Users, BadLinesAreNamedAndNoHashIsShown) {
  const std::string h = digestOf("x");
  const std::string h2 = digestOf("y");
  struct Case {
    std::string text;
    std::string error;
  };
  // h.substr(0, 70) keeps the prefix and 63 hex digits, one short; h.substr(0, 69) + "zz" keeps
  // the length but ends in non-hex.
  const Case cases[] = {
      {"alice\n", "line 1: want NAME sha256:HEX [ENGINE,ENGINE...]"},
      {"# c\nalice " + h.substr(0, 70) + "\n",
       "line 2: the second field must be sha256: and 64 hex digits (corvane -hash-token prints "
       "it)"},
      {"alice md5:" + h.substr(7) + "\n", "line 1: the second field must be sha256:"},
      {"alice " + h.substr(0, 69) + "zz\n", "line 1: the second field must be sha256:"},
      {"alice " + h + " gpu0,,gpu1\n", "line 1: an empty engine name in the list"},
      {"alice " + h + " gpu0,\n", "line 1: an empty engine name in the list"},
      {"alice " + h + " gpu0 gpu1\n",
       "line 1: engines are separated by commas, not by spaces: \"gpu0 gpu1\""},
      {"alice " + h + " gpu7\n", "line 1: no engine is named \"gpu7\""},
      {"alice " + h + " # a note\n",
       "line 1: engines are separated by commas, not by spaces: \"# a note\""},
      {"alice " + h + " #note\n", "line 1: no engine is named \"#note\""},
      {"al/ice " + h + "\n",
       "line 1: the name \"al/ice\" holds a character other than letters, digits and . _ - @"},
      {"alice " + h + "\n\nalice " + h2 + "\n", "line 3: user \"alice\" is already on line 1"},
      {"alice " + h + "\nbob " + h + "\n",
       "line 2: user \"bob\" has the same token as \"alice\" on line 1"},
  };
  for (const Case& c : cases) {
    Result<UserTable> table = parseUsers(c.text, engines());
    ASSERT_FALSE(table.ok()) << c.text;
    // rfind with position 0 finds c.error only at the start, so a match means the message begins
    // with it.
    EXPECT_EQ(table.err.message().rfind(c.error, 0), 0u) << table.err;
    // Sixteen hex digits from just past the prefix must not appear anywhere in the message.
    EXPECT_EQ(table.err.message().find(h.substr(7, 16)), std::string::npos) << table.err;
  }
}

// The same line loads when the single token is unset and fails once it is set.
TEST(Users, TheNameTokenIsTakenOnlyWhenTheSingleTokenIsSet) {
  const std::string text = "token " + digestOf("t") + "\n";
  EXPECT_TRUE(parseUsers(text, engines()).ok());
  UsersCheck check = engines();
  check.singleToken = true;
  Result<UserTable> table = parseUsers(text, check);
  ASSERT_FALSE(table.ok());
  EXPECT_EQ(table.err.message(),
            "line 1: the name \"token\" is taken by the single token (-auth-token-env)");
}

TEST(Users, TheFileIsNamedInEveryError) {
  testing::TempDir dir;
  const std::string missing = dir.file("missing");
  Result<UserTable> table = loadUsers(missing, engines());
  ASSERT_FALSE(table.ok());
  EXPECT_EQ(table.err.message(),
            "users file " + missing + ": open " + missing + ": no such file or directory");
  const std::string bad = dir.write("users", "alice\n");
  table = loadUsers(bad, engines());
  ASSERT_FALSE(table.ok());
  EXPECT_EQ(table.err.message(),
            "users file " + bad + ": line 1: want NAME sha256:HEX [ENGINE,ENGINE...]");
  // Every line of this file is a comment, so it would parse; the size error can come only from the
  // read bound.
  const std::string big = dir.write("big", std::string(kMaxUsersFile + 1, '#'));
  table = loadUsers(big, engines());
  ASSERT_FALSE(table.ok());
  EXPECT_EQ(table.err.message(), "users file " + big + ": larger than 1048576 bytes");
}

// A FIFO in the file's place (or a device) would hang a blocking open or read for good, and
// the reloads queued behind it: it fails at once instead.
TEST(Users, AFifoOrADeviceInTheFilesPlaceFailsAtOnce) {
  testing::TempDir dir;
  const std::string fifo = dir.file("users");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    const auto began = std::chrono::steady_clock::now();
    Result<UserTable> table = loadUsers(path, engines());
    // The load must return within one second rather than wait for a writer or read an endless
    // device.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.err.message(), "users file " + path + ": not a regular file");
  }
}

}  // namespace
}  // namespace corvane
