#include "config/small_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "io/unique_fd.h"

namespace corvane {

Result<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  // Not blocking: opening a FIFO without a writer would wait for one for good.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Error::fromErrno(errno, "open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::fromErrno(errno, "stat", path);
  // A FIFO or a device (/dev/zero) may never end.
  if (!S_ISREG(st.st_mode)) return Error::make("not a regular file");
  std::string text;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "read", path);
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > limit) return Error::make(fmt::format("larger than {} bytes", limit));
  }
  return text;
}

}  // namespace corvane
