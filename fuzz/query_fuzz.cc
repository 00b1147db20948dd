// Fuzzes the management query reply by reading it back: the input builds a host name, an
// OS-ARCH label, an engine table and a session registry (texts from the bytes, with the
// brackets, parentheses and line feeds that frame them in the reply left out), the reply is
// parsed with the layout the discovery tools read, and what comes back must be the registry
// it came from: every engine in table order with its port and executable, and under it
// exactly the sessions of that engine (name and port), in id order, each with the hosts of
// its two addresses and its instance.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "mgmt/management.h"

namespace {

using corvane::EngineSpec;
using corvane::SessionInfo;

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
  // A text of up to `max` bytes with none of the bytes that frame texts in the reply.
  std::string text(size_t max) {
    std::string out;
    for (size_t n = next() % (max + 1); n > 0; --n) {
      char c = static_cast<char>(next());
      if (c == '\n' || c == '(' || c == ')' || c == '[' || c == ']') c = '_';
      out.push_back(c);
    }
    return out;
  }
  // A host as addresses show it: a name or IPv4 address, or an IPv6 one.
  std::string host(bool& v6) {
    static constexpr std::string_view v4chars = "0123456789.abcdefxyz-";
    static constexpr std::string_view v6chars = "0123456789abcdef:";
    v6 = next() & 1;
    std::string_view chars = v6 ? v6chars : v4chars;
    std::string out;
    for (size_t n = 1 + next() % 15; n > 0; --n) out.push_back(chars[next() % chars.size()]);
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

struct User {
  std::string client, id, server, instance;
  bool operator==(const User&) const = default;
};

struct Entry {
  std::string name, port, exec;
  std::vector<User> users;
  bool operator==(const Entry&) const = default;
};

struct Reply {
  std::string host, osArch;
  std::vector<Entry> entries;
  bool operator==(const Reply&) const = default;
};

// The text between `open` (after `from`) and the next `close`; nothing when either is missing.
std::optional<std::string> between(std::string_view s, std::string_view open,
                                   std::string_view close, size_t& from) {
  size_t a = s.find(open, from);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  size_t b = s.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  from = b + close.size();
  return std::string(s.substr(a, b - a));
}

// Reads a reply the way a discovery tool does; nothing when its layout is broken.
std::optional<Reply> parseReply(std::string_view s) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < s.size();) {
    size_t lf = s.find('\n', start);
    if (lf == std::string_view::npos) return std::nullopt;  // every line ends in a line feed
    lines.push_back(s.substr(start, lf - start));
    start = lf + 1;
  }
  if (lines.size() < 4 || !lines[0].empty() || !lines.back().empty()) return std::nullopt;
  if (lines[lines.size() - 2] != "================================<<<querydone") return std::nullopt;
  Reply r;
  size_t at = 0;
  std::string_view head = lines[1];
  auto host = between(head, "===== Engine Table Entries from Server (", ") OS-ARCH (", at);
  if (!host || head.rfind("===== Engine Table Entries from Server (", 0) != 0) return std::nullopt;
  size_t close = head.rfind(")  =====");
  if (close == std::string_view::npos || close + 8 != head.size() || close < at) return std::nullopt;
  r.host = *host;
  r.osArch = std::string(head.substr(at, close - at));
  const size_t end = lines.size() - 2;  // the querydone line
  for (size_t i = 2; i < end;) {
    if (!r.entries.empty()) {
      if (!lines[i].empty()) return std::nullopt;  // a blank line between engines
      ++i;
    }
    if (i + 2 >= end) return std::nullopt;
    Entry e;
    size_t from = 0;
    auto name = between(lines[i], "Engine(", ") TCP Port(", from);
    if (!name || lines[i].rfind("Engine(", 0) != 0 || lines[i].back() != ')') return std::nullopt;
    e.name = *name;
    e.port = std::string(lines[i].substr(from, lines[i].size() - 1 - from));
    std::string_view exec = lines[i + 1];
    if (exec.rfind("   Executable On Server(", 0) != 0 || exec.back() != ')') return std::nullopt;
    e.exec = std::string(exec.substr(24, exec.size() - 25));
    if (lines[i + 2] != "   Connected Users:") return std::nullopt;
    i += 3;
    for (; i < end && lines[i].rfind("      * ", 0) == 0; ++i) {
      User u;
      size_t f = 0;
      auto client = between(lines[i], "* Client IP[", "] Socket(", f);
      auto id = client ? between(lines[i], "", ") Server IP[", f) : std::nullopt;
      auto server = id ? between(lines[i], "", "] Engine Instance(", f) : std::nullopt;
      if (!server || lines[i].back() != ')') return std::nullopt;
      u.client = *client;
      u.id = *id;
      u.server = *server;
      u.instance = std::string(lines[i].substr(f, lines[i].size() - 1 - f));
      e.users.push_back(u);
    }
    r.entries.push_back(e);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  Reply want;
  want.host = in.text(12);
  want.osArch = in.text(12);
  std::vector<EngineSpec> engines(1 + in.next() % 4);
  for (EngineSpec& e : engines) {
    e.name = in.text(8);
    e.port = in.text(5);
    e.execPathLabel = in.text(16);
  }
  std::vector<SessionInfo> sessions(in.next() % 7);
  std::int64_t id = 0;
  for (SessionInfo& s : sessions) {
    id += 1 + in.next() % 1000;
    s.id = id;
    // Mostly sessions of a table engine, some of an engine name or port nobody has.
    const EngineSpec& of = engines[in.next() % engines.size()];
    uint8_t which = in.next();
    s.engineName = which % 5 == 0 ? in.text(8) : of.name;
    s.enginePort = which % 7 == 0 ? in.text(5) : of.port;
    bool v6 = false;
    std::string client = in.host(v6);
    s.remote = (v6 ? "[" + client + "]" : client) + ":" + std::to_string(in.next() * 250);
    std::string server = in.host(v6);
    s.local = (v6 ? "[" + server + "]" : server) + ":" + std::to_string(in.next());
    s.engineInst = in.text(12);
  }
  for (const EngineSpec& e : engines) {
    Entry entry{e.name, e.port, e.execPathLabel, {}};
    for (const SessionInfo& s : sessions) {
      if (s.engineName != e.name || s.enginePort != e.port) continue;
      std::string client = s.remote.substr(0, s.remote.rfind(':'));
      std::string server = s.local.substr(0, s.local.rfind(':'));
      if (client[0] == '[') client = client.substr(1, client.size() - 2);
      if (server[0] == '[') server = server.substr(1, server.size() - 2);
      entry.users.push_back({client, std::to_string(s.id), server, s.engineInst});
    }
    want.entries.push_back(entry);
  }

  std::string reply = corvane::buildQueryReply(want.host, want.osArch, engines, sessions);
  std::optional<Reply> got = parseReply(reply);
  FUZZ_CHECK(got.has_value());
  FUZZ_CHECK(*got == want);
  return 0;
}
