// Reading a small settings file whole: the users file and the engine options file, at
// start-up on the main thread and at a reload on the blocking pool. The open never blocks
// and only a regular file is read, up to a bound, so a FIFO, a device or a huge file put in
// a file's place fails at once instead of holding up the reload (and whatever waits behind
// it on the pool).
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace corvane {

// The text of the regular file at `path`, at most `limit` bytes. An open or read error names
// the path; the others ("not a regular file", "larger than N bytes") leave naming the file to
// the caller's context.
Result<std::string> readSmallFile(const std::string& path, std::size_t limit);

}  // namespace corvane
