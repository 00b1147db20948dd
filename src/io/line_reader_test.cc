#include "io/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "testing/harness.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Descriptor = asio::posix::stream_descriptor;

// One line read with a smaller limit than the reader's, then the next with the reader's own.
// After an error only the error of the second read is compared.
struct Case {
  std::string input;
  std::size_t firstLimit;
  std::string first, firstErr;
  std::string second, secondErr;
};

// `n` times `c`, and a line feed when `lf`.
std::string repeated(std::size_t n, char c, bool lf) {
  std::string s(n, c);
  if (lf) s.push_back('\n');
  return s;
}

TEST(LineReader, OneLineCanBeHeldToASmallerLimitThanTheRest) {
  const Case cases[] = {
      // The line fits with its line feed; the bytes behind it stay for the full limit.
      {"abc\n" + repeated(40, 'x', true), 4, "abc\n", "", repeated(40, 'x', true), ""},
      // One byte too long, whether the line feed has arrived or not; the error sticks.
      {"abcd\nrest\n", 4, "", "line longer than 3 bytes", "", "line longer than 3 bytes"},
      {repeated(100, 'y', false), 4, "", "line longer than 3 bytes", "",
       "line longer than 3 bytes"},
      // A limit above the reader's own counts as the reader's own.
      {repeated(70, 'z', true), 1000, "", "line longer than 63 bytes", "",
       "line longer than 63 bytes"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()),
              static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    Descriptor rd(io, fds[0]);
    LineReader<Descriptor> reader(rd, 4, 64, "read |0");
    auto first = testing::runFor(io, reader.readLine(c.firstLimit), 5s);
    ASSERT_TRUE(first) << c.input;
    EXPECT_EQ(first->line, c.first) << c.input;
    EXPECT_EQ(first->err ? first->err.message() : "", c.firstErr) << c.input;
    auto second = testing::runFor(io, reader.readLine(), 5s);
    ASSERT_TRUE(second) << c.input;
    if (c.firstErr.empty()) {
      EXPECT_EQ(second->line, c.second) << c.input;
    }
    EXPECT_EQ(second->err ? second->err.message() : "", c.secondErr) << c.input;
  }
}

// Reads every line of `input` (fed in pieces) through a LineReader with a small buffer.
std::vector<std::pair<std::string, std::string>> readAll(const std::string& input,
                                                         std::size_t initial, std::size_t limit) {
  asio::io_context io;
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  asio::posix::stream_descriptor rd(io, fds[0]);
  std::thread writer([&] {
    for (std::size_t off = 0; off < input.size(); off += 7) {
      auto n = ::write(fds[1], input.data() + off, std::min<std::size_t>(7, input.size() - off));
      (void)n;
    }
    ::close(fds[1]);
  });
  LineReader<asio::posix::stream_descriptor> reader(rd, initial, limit, "read |0");
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    std::optional<LineRead> got = reader.tryTakeLine();
    if (!got) got = testing::runFor(io, reader.readLine(), 5s);
    if (!got) break;
    out.emplace_back(std::string(got->line), got->err ? got->err.message() : "");
    if (got->err) break;
  }
  writer.join();
  return out;
}

TEST(LineReader, CutsLinesGrowsForLongOnesAndBoundsThem) {
  using Lines = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(readAll("a\nbb\r\n\nlast", 4, 64),
            (Lines{{"a\n", ""}, {"bb\r\n", ""}, {"\n", ""}, {"last", "EOF"}}));
  std::string longLine(40, 'x');
  EXPECT_EQ(readAll(longLine + "\nz\n", 4, 64), (Lines{{longLine + "\n", ""}, {"z\n", ""}, {"", "EOF"}}));
  // A line must fit the limit together with its line feed.
  std::string fits(63, 'y');
  EXPECT_EQ(readAll(fits + "\n", 4, 64), (Lines{{fits + "\n", ""}, {"", "EOF"}}));
  auto tooLong = readAll(std::string(64, 'y') + "\n", 4, 64);
  ASSERT_EQ(tooLong.size(), 1u);
  EXPECT_EQ(tooLong[0].second, "line longer than 63 bytes");
}

}  // namespace
}  // namespace corvane
