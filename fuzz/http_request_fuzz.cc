// Fuzzes the request head of the metrics endpoint two ways. Any bytes: the end of the head is
// the first blank line, found alike however the bytes are cut into reads; a head that is
// accepted starts with exactly its method, target and version, and each of its header lines
// has a token name before a colon; the route gives 200 only to GET of /metrics. Heads built
// from the input: a well-formed one gives back the parts it was built from, and each of a few
// known faults put into it (a space in the method, another version, a control byte in the
// target, a header line without a colon, no blank line) makes it refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "mgmt/http_request.h"

namespace {

using corvane::HttpRequestHead;

// The end of the head as a second, literal reading: the first line, cut at line feeds,
// that is empty or a lone carriage return.
std::optional<std::size_t> blankLineEnd(std::string_view s) {
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = s.find('\n', start);
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view line = s.substr(start, lf - start);
    if (line.empty() || line == "\r") return lf + 1;
    start = lf + 1;
  }
}

bool allOf(std::string_view s, bool (*ok)(unsigned char)) {
  for (char c : s) {
    if (!ok(static_cast<unsigned char>(c))) return false;
  }
  return true;
}
bool tokenByte(unsigned char c) { return corvane::isHttpTokenChar(static_cast<char>(c)); }
bool targetByte(unsigned char c) { return c > 0x20 && c < 0x7f; }
bool valueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

void checkAnyBytes(std::string_view in) {
  std::optional<std::size_t> end = corvane::httpHeadEnd(in);
  FUZZ_CHECK(end == blankLineEnd(in));
  // Cut into reads of sizes taken from the input itself.
  std::optional<std::size_t> pieced;
  std::size_t have = 0;
  for (std::size_t i = 0; have < in.size() && !pieced; ++i) {
    std::size_t seen = have;
    have = std::min(in.size(), have + 1 + static_cast<unsigned char>(in[i % in.size()]) % 7);
    pieced = corvane::httpHeadEnd(in.substr(0, have), seen);
  }
  FUZZ_CHECK(pieced == end);
  if (!end) {
    FUZZ_CHECK(!corvane::parseHttpHead(in).ok());
    return;
  }
  std::string_view head = in.substr(0, *end);
  corvane::Result<HttpRequestHead> r = corvane::parseHttpHead(head);
  if (!r.ok()) return;
  const HttpRequestHead& req = r.value;
  const std::string line = req.method + " " + req.target + " " + req.version;
  FUZZ_CHECK(head.substr(0, line.size()) == line);
  std::string_view rest = head.substr(line.size());
  FUZZ_CHECK(rest.substr(0, 1) == "\n" || rest.substr(0, 2) == "\r\n");
  FUZZ_CHECK(!req.method.empty() && allOf(req.method, tokenByte));
  FUZZ_CHECK(!req.target.empty() && allOf(req.target, targetByte));
  FUZZ_CHECK(req.version == "HTTP/1.0" || req.version == "HTTP/1.1");
  // Every header line: a token, a colon, a value of printable bytes and tabs.
  rest.remove_prefix(rest.find('\n') + 1);
  while (!rest.empty()) {
    std::string_view l = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(l.size() + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) {
      FUZZ_CHECK(rest.empty());
      break;
    }
    std::size_t colon = l.find(':');
    FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
    FUZZ_CHECK(allOf(l.substr(0, colon), tokenByte));
    FUZZ_CHECK(allOf(l.substr(colon + 1), valueByte));
  }
  const int status = corvane::metricsRouteStatus(req);
  const std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  FUZZ_CHECK(status == (path != "/metrics" ? 404 : req.method == "GET" ? 200 : 405));
}

// Bytes of the input mapped into an alphabet, at least one.
std::string pick(std::string_view& in, std::string_view alphabet, std::size_t most) {
  std::size_t n = 1 + (in.empty() ? 0 : static_cast<unsigned char>(in[0]) % most);
  if (!in.empty()) in.remove_prefix(1);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c =
        i < in.size() ? static_cast<unsigned char>(in[i]) : static_cast<unsigned char>(i);
    out.push_back(alphabet[c % alphabet.size()]);
  }
  in.remove_prefix(std::min(n, in.size()));
  return out;
}

void checkBuiltHead(std::string_view in) {
  std::string tchars =
      "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string printable;
  for (char c = 0x21; c < 0x7f; ++c) printable.push_back(c);
  std::string valueChars = printable + " \t\x80\xc3\xa9";
  const bool crlf = !in.empty() && (in[0] & 1);
  const int fault = in.empty() ? 0 : static_cast<unsigned char>(in[0]) >> 1;
  const std::string eol = crlf ? "\r\n" : "\n";
  std::string method = pick(in, tchars, 12);
  std::string target = pick(in, printable, 40);
  std::string version = (!in.empty() && (in[0] & 1)) ? "HTTP/1.0" : "HTTP/1.1";
  std::vector<std::string> headers;
  const std::size_t count = in.empty() ? 0 : static_cast<unsigned char>(in[0]) % 5;
  for (std::size_t i = 0; i < count; ++i) {
    headers.push_back(pick(in, tchars, 16) + ":" + pick(in, valueChars, 30));
  }
  auto build = [&](const std::string& m, const std::string& t, const std::string& v,
                   const std::vector<std::string>& hs, bool blank) {
    std::string h = m + " " + t + " " + v + eol;
    for (const std::string& l : hs) h += l + eol;
    if (blank) h += eol;
    return h;
  };
  corvane::Result<HttpRequestHead> r =
      corvane::parseHttpHead(build(method, target, version, headers, true));
  FUZZ_CHECK(r.ok());
  FUZZ_CHECK(r.value.method == method && r.value.target == target && r.value.version == version);

  const std::size_t at = static_cast<std::size_t>(fault) % 64;
  std::string broken;
  switch (fault % 5) {
    case 0:
      broken = build(method.substr(0, at % method.size()) + " " + method.substr(at % method.size()),
                     target, version, headers, true);
      break;
    case 1:
      broken = build(method, target, "HTTP/2.0", headers, true);
      break;
    case 2: {
      std::string t = target;
      t.insert(at % (t.size() + 1), 1, static_cast<char>(at % 2 ? 0x7f : 1 + at % 8));
      broken = build(method, t, version, headers, true);
      break;
    }
    case 3: {
      std::vector<std::string> hs = headers;
      hs.insert(hs.begin() + static_cast<std::ptrdiff_t>(at % (hs.size() + 1)), "NoColon");
      broken = build(method, target, version, hs, true);
      break;
    }
    default:
      broken = build(method, target, version, headers, false);
      break;
  }
  FUZZ_CHECK(!corvane::parseHttpHead(broken).ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The endpoint never reads more than the head limit.
  if (size > corvane::kHttpHeadLimit) size = corvane::kHttpHeadLimit;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!in.empty()) checkAnyBytes(in);
  checkBuiltHead(in);
  return 0;
}
