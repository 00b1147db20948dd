/*
 * Reads the request head for the metrics endpoint: httpHeadEnd finds the blank line in received
 * bytes, parseHttpHead splits the cut head into lines, parses the first as the request line and
 * checks each header's shape, and metricsRouteStatus maps method and path to a status.
 */
#include "mgmt/http_request.h"

#include <fmt/format.h>

#include <cstring>

#include "base/text.h"

namespace corvane {

bool isHttpTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The zero test is needed because strchr also finds the string's terminator, which would make a
  // zero byte a token character.
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::optional<std::size_t> httpHeadEnd(std::string_view received, std::size_t from) {
  // A line that ends at or after `from` may be the blank one; it starts after the line feed
  // before it.
  from = std::min(from, received.size());
  std::size_t lineStart = 0;
  if (from > 0) {
    // Rescanning restarts at the line holding byte from-1: for "GET / HTTP/1.1" CR LF CR LF (18
    // bytes) and from 17, the last line feed before is at 15, so the scan restarts at 16 and finds
    // the blank line, returning 18.
    std::size_t lf = received.rfind('\n', from - 1);
    lineStart = lf == std::string_view::npos ? 0 : lf + 1;
  }
  for (std::size_t i = lineStart; i < received.size(); ++i) {
    if (received[i] != '\n') continue;
    std::size_t len = i - lineStart;
    // A blank line is empty or a lone carriage return; the result counts its line feed, so it is
    // the whole head's length.
    if (len == 0 || (len == 1 && received[lineStart] == '\r')) return i + 1;
    lineStart = i + 1;
  }
  return std::nullopt;
}

namespace {

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isHttpTokenChar(c)) return false;
  }
  return true;
}

// Printable ASCII without the space: what a request target may hold.
bool isTarget(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// A header value: tabs, printable ASCII and bytes above it (other encodings), nothing else.
bool isFieldValue(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u == 0x7f)) return false;
  }
  return true;
}

Result<HttpRequestHead> parseRequestLine(std::string_view line) {
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return Error::make("request line without target");
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Error::make("request line without version");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method)) return Error::make(fmt::format("bad method {}", quote(method)));
  if (!isTarget(target)) return Error::make(fmt::format("bad target {}", quote(target)));
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    return Error::make(fmt::format("unsupported version {}", quote(version)));
  }
  return HttpRequestHead{std::string(method), std::string(target), std::string(version)};
}

}  // namespace

Result<HttpRequestHead> parseHttpHead(std::string_view head) {
  std::optional<std::size_t> end = httpHeadEnd(head);
  // Anything after the first blank line, or no blank line at all, is refused, so the blank line is
  // the head's last line.
  if (!end || *end != head.size()) return Error::make("head does not end with a blank line");
  Result<HttpRequestHead> req;
  bool first = true;
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t lf = head.find('\n', pos);  // there is one: the head ends with a line feed
    std::string_view line = head.substr(pos, lf - pos);
    pos = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return Error::make("bare carriage return");
    if (first) {
      // The first line is always taken as the request line, even when blank: a head of just CR LF
      // fails as a request line without target.
      req = parseRequestLine(line);
      if (!req.ok()) return req;
      first = false;
      continue;
    }
    if (line.empty()) break;  // the blank line: the end of the head
    std::size_t colon = line.find(':');
    // A folded line, starting with a space or tab, fails here because the name before its colon is
    // not a token.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      return Error::make(fmt::format("bad header line {}", quote(line)));
    }
    if (!isFieldValue(line.substr(colon + 1))) {
      return Error::make(fmt::format("bad header value {}", quote(line)));
    }
  }
  return req;
}

int metricsRouteStatus(const HttpRequestHead& req) {
  std::string_view target = req.target;
  std::string_view path = target.substr(0, target.find('?'));
  if (path != "/metrics") return 404;
  // The method compare is case-sensitive, so HEAD or "get" on /metrics gives 405.
  return req.method == "GET" ? 200 : 405;
}

}  // namespace corvane
