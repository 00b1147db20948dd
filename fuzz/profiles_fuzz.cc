// Fuzzes the profiles loader with whole file contents (kept in a memory file and opened by
// its /proc path), then turns every entry into its engine table parts as start-up does.
// A load either fails with one of its documented messages or returns engine lines whose
// fields hold no separator white space, whose ports are distinct whole numbers from 1 to
// 65535, and whose argument text is trimmed.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/integer.h"
#include "base/text.h"
#include "check.h"
#include "config/profiles.h"

namespace {

bool hasSeparatorSpace(std::string_view s) { return s.find_first_of(" \t\n\f\r") != s.npos; }

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

int memoryFile() {
  static int fd = ::memfd_create("profiles", MFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  int fd = memoryFile();
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  FUZZ_CHECK(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  Result<std::vector<ProfileEntry>> got = loadProfiles(path);
  if (!got.ok()) {
    const std::string& m = got.err.message();
    FUZZ_CHECK(startsWith(m, "invalid profile line ") || startsWith(m, "invalid port on line ") ||
               startsWith(m, "duplicate port on line ") ||
               startsWith(m, "read profiles " + path + ": ") ||
               m == "no usable profiles in " + path);
    return 0;
  }
  FUZZ_CHECK(!got.value.empty());
  std::set<std::string> ports;
  const std::string base = profileBaseDir("/etc/engines/profiles.conf");
  const std::string host = listenHost("127.0.0.1:5555");
  FUZZ_CHECK(base == "/etc/engines" && host == "127.0.0.1");
  for (const ProfileEntry& e : got.value) {
    FUZZ_CHECK(!e.name.empty() && !e.port.empty() && !e.executable.empty());
    FUZZ_CHECK(!hasSeparatorSpace(e.name) && !hasSeparatorSpace(e.port) &&
               !hasSeparatorSpace(e.executable));
    FUZZ_CHECK(trim(e.args) == e.args);
    std::int64_t port = 0;
    FUZZ_CHECK(parseWholeNumber(e.port, port) && port >= 1 && port <= 65535);
    FUZZ_CHECK(ports.insert(e.port).second);

    std::string exec = resolveProfileExecutable(base, e);
    FUZZ_CHECK(!exec.empty());
    std::string_view bare = trim(e.executable);
    if (!bare.empty() && bare[0] == '/') {
      FUZZ_CHECK(exec == bare);
    } else {
      FUZZ_CHECK(exec == cleanPath(exec));
    }
    auto [args, use] = parseProfileArgs(e.args);
    FUZZ_CHECK(use == !isBlank(e.args));
    for (const std::string& a : args) FUZZ_CHECK(!a.empty());
  }
  return 0;
}
