#include "config/profiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/address.h"
#include "base/integer.h"
#include "base/text.h"

namespace corvane {

namespace {

bool isLineSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Closes the descriptor on every way out of loadProfiles.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() { ::close(fd_); }

 private:
  int fd_;
};

// Hands out the lines of a file one by one, without their line feed and without a carriage
// return right before it. A line longer than kMaxProfileLine is a read error.
class LineReader {
 public:
  LineReader(int fd, const std::string& path) : fd_(fd), path_(path) {}

  // True with a line in `line`; false at the end of the file or on an error (see err()).
  bool next(std::string& line) {
    while (true) {
      size_t lf = buf_.find('\n', start_);
      if (lf != std::string::npos && lf - start_ <= kMaxProfileLine) {
        take(line, lf - start_, 1);
        return true;
      }
      if (buf_.size() - start_ > kMaxProfileLine) {
        err_ = Error::make("line too long");
        return false;
      }
      if (eof_) {
        if (start_ == buf_.size()) return false;
        take(line, buf_.size() - start_, 0);
        return true;
      }
      if (!fill()) return false;
    }
  }

  const Error& err() const { return err_; }

 private:
  void take(std::string& line, size_t len, size_t terminator) {
    line.assign(buf_, start_, len);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start_ += len + terminator;
  }

  bool fill() {
    buf_.erase(0, start_);
    start_ = 0;
    char chunk[16384];
    while (true) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err_ = Error::fromErrno(errno, "read", path_);
        return false;
      }
      if (n == 0) eof_ = true;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_;
  const std::string& path_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
  Error err_;
};

// A run of characters that `inRun` accepts, starting at `pos`; advances `pos` past it.
template <typename Pred>
std::string_view takeRun(std::string_view s, size_t& pos, Pred inRun) {
  size_t begin = pos;
  while (pos < s.size() && inRun(s[pos])) ++pos;
  return s.substr(begin, pos - begin);
}

}  // namespace

std::optional<ProfileLineMatch> matchProfileLine(std::string_view line) {
  // Every run is maximal, so no backtracking is needed: a shorter field would be followed by
  // a non-space character where the pattern needs white space.
  auto field = [](char c) { return !isLineSpace(c); };
  size_t pos = 0;
  ProfileLineMatch m;
  std::string_view* fields[] = {&m.name, &m.port, &m.executable};
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0 && takeRun(line, pos, isLineSpace).empty()) return std::nullopt;
    *fields[i] = takeRun(line, pos, field);
    if (fields[i]->empty()) return std::nullopt;
  }
  if (pos < line.size()) {
    takeRun(line, pos, isLineSpace);
    m.rest = line.substr(pos);
  }
  return m;
}

Result<std::vector<ProfileEntry>> loadProfiles(const std::string& path, bool sharedPorts) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Error::wrap(fmt::format("open profiles {}", path),
                       Error::fromErrno(errno, "open", path));
  }
  FileCloser closer(fd);
  LineReader reader(fd, path);
  std::vector<ProfileEntry> entries;
  std::set<std::string> ports;
  std::string raw;
  int lineNo = 0;
  while (reader.next(raw)) {
    ++lineNo;
    std::string_view line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    std::optional<ProfileLineMatch> m = matchProfileLine(line);
    if (!m) return Error::make(fmt::format("invalid profile line {}: {}", lineNo, quote(line)));
    std::int64_t port = 0;
    if (!parseWholeNumber(m->port, port) || port < 1 || port > 65535) {
      return Error::make(fmt::format("invalid port on line {}: {}", lineNo, quote(m->port)));
    }
    if (!ports.insert(std::string(m->port)).second && !sharedPorts) {
      return Error::make(fmt::format("duplicate port on line {}: {}", lineNo, quote(m->port)));
    }
    entries.push_back({std::string(m->name), std::string(m->port), std::string(m->executable),
                       std::string(trim(m->rest))});
  }
  if (reader.err()) return Error::wrap(fmt::format("read profiles {}", path), reader.err());
  if (entries.empty()) return Error::make(fmt::format("no usable profiles in {}", path));
  return entries;
}

std::string listenHost(const std::string& listenAddr) {
  std::optional<HostPort> hp = splitHostPort(listenAddr);
  if (!hp) return "127.0.0.1";
  if (hp->host.empty()) return "0.0.0.0";
  return hp->host;
}

std::string profileBaseDir(const std::string& profilesPath) {
  size_t slash = profilesPath.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(std::string_view(profilesPath).substr(0, slash + 1));
}

std::string resolveProfileExecutable(const std::string& baseDir, const ProfileEntry& p) {
  std::string_view exe = trim(p.executable);
  if (!exe.empty() && exe[0] == '/') return std::string(exe);
  std::string path = exe.find('/') == std::string_view::npos && exe.find('\\') == std::string_view::npos
                         ? joinPath({baseDir, p.name, exe})
                         : joinPath({baseDir, exe});
  // A path stays a path: cleaned to a bare name ("./engine" beside a profiles file named
  // without a directory), it would be looked for on PATH, where another program may bear it.
  if (path.find('/') == std::string::npos) path = "./" + path;
  return path;
}

std::pair<std::vector<std::string>, bool> parseProfileArgs(std::string_view raw) {
  std::string_view text = trim(raw);
  if (text.empty()) return {{}, false};
  // The line's own way to say "no arguments" (an empty list that is used, not lc0's).
  if (text == kNoArguments) return {{}, true};
  if (text.find(':') != std::string_view::npos) {
    std::vector<std::string> pieces;
    bool allDashed = true;
    size_t begin = 0;
    while (begin <= text.size()) {
      size_t colon = text.find(':', begin);
      if (colon == std::string_view::npos) colon = text.size();
      std::string_view piece = trim(text.substr(begin, colon - begin));
      if (!piece.empty()) {
        allDashed = allDashed && piece[0] == '-';
        pieces.emplace_back(piece);
      }
      begin = colon + 1;
    }
    if (pieces.size() > 1 && allDashed) return {pieces, true};
  }
  return {splitFields(text), true};
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] holds the root or leading ".." elements, never removed
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(const std::vector<std::string_view>& parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(p);
    any = true;
  }
  if (!any) return "";
  return cleanPath(joined);
}

}  // namespace corvane
