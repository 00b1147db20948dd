// The request head of the metrics endpoint: where it ends, what is a well-formed head, and the
// status each request gets.
#include "mgmt/http_request.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Each case pairs the bytes received with the offset just past the blank line that ends the head,
// or nothing when there is no end yet. In the first case the 14-byte request line plus CRLF makes
// 16, and the blank CRLF makes 18. Line ends may mix: in the fourth case a bare LF followed by
// CRLF ends the head at 26, and the later CRLF CRLF is never reached.
TEST(HttpHead, EndsAtTheFirstBlankLineWhicheverWayTheBytesArrive) {
  struct Case {
    std::string received;
    std::optional<std::size_t> end;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {"GET / HTTP/1.1\n\n", 16},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\r\nHost: a\n\r\nmore\r\n\r\n", 26},
      {"\r\n", 2},
      {"\n", 1},
      {"GET / HTTP/1.1\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", std::nullopt},
      {"GET / HTTP/1.1\r\n \r\n", std::nullopt},  // a line of one space is not blank
      {"GET / HTTP/1.1\r\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(httpHeadEnd(c.received), c.end) << c.received;
    // A byte at a time, telling each call how much the last one saw: the same end.
    std::optional<std::size_t> got;
    // Each call sees one more byte and is told how many bytes it has already scanned, so the
    // search can resume instead of restarting. The loop stops at the first prefix that has an end,
    // which must be the same offset the whole buffer gives. The empty case never calls and leaves
    // nothing, as expected.
    for (std::size_t n = 1; n <= c.received.size() && !got; ++n) {
      got = httpHeadEnd(std::string_view(c.received).substr(0, n), n - 1);
    }
    EXPECT_EQ(got, c.end) << c.received;
  }
}

// Methods may hold characters such as '!' and '-', the target may be '*', and a query keeps its
// brackets. Header values may be empty or hold tabs and bytes above 0x7f, and bare LF line ends
// are accepted too.
TEST(HttpHead, WellFormedHeadsGiveTheirMethodTargetAndVersion) {
  struct Case {
    std::string head;
    std::string method, target, version;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9750\r\nAccept: */*\r\n\r\n", "GET", "/metrics",
       "HTTP/1.1"},
      {"GET /metrics?name[]=x HTTP/1.0\n\n", "GET", "/metrics?name[]=x", "HTTP/1.0"},
      {"POST * HTTP/1.1\r\nX-Empty:\r\nX-Tab:\ta\t\r\nX-Utf8: na\xc3\xafve\r\n\r\n", "POST", "*",
       "HTTP/1.1"},
      {"M-SEARCH! /x HTTP/1.1\r\n\r\n", "M-SEARCH!", "/x", "HTTP/1.1"},
  };
  for (const Case& c : cases) {
    Result<HttpRequestHead> r = parseHttpHead(c.head);
    ASSERT_TRUE(r.ok()) << c.head << ": " << r.err.message();
    EXPECT_EQ(r.value.method, c.method);
    EXPECT_EQ(r.value.target, c.target);
    EXPECT_EQ(r.value.version, c.version);
  }
}

// The request line is split at single spaces, so a doubled or leading space shows up as an empty
// method or target, or as a version that starts or ends with a space. Quoted text escapes control
// bytes such as 0x01 and 0x7f but keeps bytes above 0x7f as they are, and a target holding those
// bytes is still refused.
TEST(HttpHead, MalformedHeadsAreRefusedWithTheReason) {
  struct Case {
    std::string head;
    std::string error;
  } cases[] = {
      {"\r\n", "request line without target"},
      {"GET\r\n\r\n", "request line without target"},
      {"GET /metrics\r\n\r\n", "request line without version"},
      {"GET  /metrics HTTP/1.1\r\n\r\n", "bad target \"\""},
      {"GET /metrics  HTTP/1.1\r\n\r\n", "unsupported version \" HTTP/1.1\""},
      {"GET /metrics HTTP/1.1 \r\n\r\n", "unsupported version \"HTTP/1.1 \""},
      {" GET /metrics HTTP/1.1\r\n\r\n", "bad method \"\""},
      {"G(T /metrics HTTP/1.1\r\n\r\n", "bad method \"G(T\""},
      {"GET /me\x01trics HTTP/1.1\r\n\r\n", "bad target \"/me\\x01trics\""},
      {"GET /m\xc3\xa9 HTTP/1.1\r\n\r\n", "bad target \"/m\xc3\xa9\""},
      {"GET /metrics HTTP/2.0\r\n\r\n", "unsupported version \"HTTP/2.0\""},
      {"GET /metrics http/1.1\r\n\r\n", "unsupported version \"http/1.1\""},
      {"GET /metrics HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", "bad header line \"Host 127.0.0.1\""},
      {"GET /metrics HTTP/1.1\r\nHost : a\r\n\r\n", "bad header line \"Host : a\""},
      {"GET /metrics HTTP/1.1\r\n: a\r\n\r\n", "bad header line \": a\""},
      {"GET /metrics HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", "bad header line \" folded\""},
      {"GET /metrics HTTP/1.1\r\nA: b\x7f\r\n\r\n", "bad header value \"A: b\\x7f\""},
      {"GET /metrics HTTP/1.1\r\nA: b\rc\r\n\r\n", "bare carriage return"},
      {"GET /metrics HTTP/1.1\r\n\r\nextra", "head does not end with a blank line"},
      {"GET /metrics HTTP/1.1\r\n", "head does not end with a blank line"},
  };
  for (const Case& c : cases) {
    Result<HttpRequestHead> r = parseHttpHead(c.head);
    ASSERT_FALSE(r.ok()) << c.head;
    EXPECT_EQ(r.err.message(), c.error) << c.head;
  }
}

// Only the exact, case-sensitive GET on the exact path /metrics gets 200, with any query string,
// even an empty one, and another method on that path gets 405. Any other target gets 404 whatever
// its method, so DELETE /favicon.ico is 404 and not 405.
TEST(HttpHead, OnlyGetOfTheMetricsPathIsServed) {
  struct Case {
    std::string method, target;
    int status;
  } cases[] = {
      {"GET", "/metrics", 200},         {"GET", "/metrics?debug=1", 200}, {"GET", "/metrics?", 200},
      {"POST", "/metrics", 405},        {"HEAD", "/metrics", 405},        {"get", "/metrics", 405},
      {"GET", "/metrics/", 404},        {"GET", "/Metrics", 404},         {"GET", "/", 404},
      {"GET", "http://h/metrics", 404}, {"DELETE", "/favicon.ico", 404},  {"GET", "/metricsx", 404},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(metricsRouteStatus({c.method, c.target, "HTTP/1.1"}), c.status)
        << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace corvane
