// The head of an HTTP/1.x request as the metrics endpoint reads it: the request line and the
// header lines up to the blank line, at most kHttpHeadLimit bytes. Only the method and the
// target are kept; header lines are checked for their shape and otherwise ignored (the
// endpoint closes after each reply, so nothing after the head is read). Pure functions, safe
// from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane {

// The longest head, blank line included. A peer that sends more without ending its head gets
// 400.
inline constexpr std::size_t kHttpHeadLimit = 8192;

struct HttpRequestHead {
  std::string method;
  std::string target;   // as sent: "/metrics", "/metrics?x=1", "*", ...
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
};

// Where the head ends in the bytes received so far: the length up to and including the blank
// line (CR LF CR LF, or bare line feeds), or nothing while it has not ended. `from` is how
// many bytes an earlier call looked at already, so a head that arrives a byte at a time is
// not scanned over and over.
std::optional<std::size_t> httpHeadEnd(std::string_view received, std::size_t from = 0);

// Reads a whole head (as httpHeadEnd cut it): "METHOD SP TARGET SP HTTP/1.x" and header lines
// "name: value", each line ended by CR LF or a bare line feed. The method and header names
// are tokens; the target is printable ASCII without spaces; no other control bytes than tabs
// in header values, no line folding. An error says what is wrong.
Result<HttpRequestHead> parseHttpHead(std::string_view head);

// What the endpoint answers a request with: 200 for GET of /metrics (a query string allowed),
// 405 for another method on /metrics, 404 for any other target.
int metricsRouteStatus(const HttpRequestHead& req);

// An HTTP token character (RFC 9110 tchar).
bool isHttpTokenChar(char c);

}  // namespace corvane
