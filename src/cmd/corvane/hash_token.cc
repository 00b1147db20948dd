/*
 * Reads a token from a descriptor until end of input, trims it and writes the text form of its
 * SHA-256 digest; both the raw reads and the raw writes retry after EINTR.
 */
#include "cmd/corvane/hash_token.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/text.h"
#include "io/digest.h"

namespace corvane {

namespace {

constexpr std::size_t kMaxToken = 64 * 1024;

// Retries after EINTR and continues a short write from where it stopped; any other error or a
// zero-length write ends the output silently.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int printTokenHash(int in, int out, int err) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after every read, so reading stops as soon as the input passes 64 KiB instead of
    // running to the end of input.
    if (text.size() > kMaxToken) {
      writeAll(err, "corvane: the token on standard input is longer than 64 KiB\n");
      return 1;
    }
  }
  std::string_view token = trim(text);
  if (token.empty()) {
    writeAll(err, "corvane: no token on standard input\n");
    return 1;
  }
  writeAll(out, sha256Text(sha256(token)) + "\n");
  return 0;
}

}  // namespace corvane
