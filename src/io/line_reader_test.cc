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

// A pipe's read end as a stream that can also be read without waiting, as a client
// connection is.
struct PipeStream {
  explicit PipeStream(asio::io_context& io, int fd) : desc(io, fd) { desc.non_blocking(true); }
  template <typename Token>
  auto async_read_some(const asio::mutable_buffer& buf, Token&& token) {
    return desc.async_read_some(buf, std::forward<Token>(token));
  }
  std::tuple<std::error_code, std::size_t> tryReadSome(asio::mutable_buffer buf) {
    std::error_code ec;
    std::size_t n = desc.read_some(buf, ec);
    return {ec, n};
  }
  Descriptor desc;
};

// What a reader takes in ahead, between reads, stays whole and in order for the lines read
// afterwards, whether the input ended behind it, the budget stopped it, or nothing came; a
// reader that took nothing has no buffer.
TEST(LineReader, WhatIsReadAheadComesOutAsLinesInOrder) {
  using Ahead = LineReader<PipeStream>::Ahead;
  struct AheadCase {
    std::string before;  // written before the look ahead
    bool closed;         // the input ends behind it
    std::size_t budget;
    Ahead ahead;
    std::size_t buffered;
    std::string after;  // written after it, then the input ends
    std::vector<std::string> lines;
  };
  const std::string x100 = repeated(100, 'x', true);
  const std::string y700 = repeated(700, 'y', true);
  const AheadCase cases[] = {
      {"a\nbb\n", true, 64, Ahead::Ended, 5, "", {"a\n", "bb\n", ""}},
      {"abc", false, 64, Ahead::Drained, 3, "d\ne\n", {"abcd\n", "e\n", ""}},
      {x100, true, 40, Ahead::Full, 40, "", {x100, ""}},
      {"", false, 64, Ahead::Drained, 0, "late\n", {"late\n", ""}},
      // More than the first small buffer: it grows, within the budget.
      {y700 + "z\n", false, 4096, Ahead::Drained, 703, "", {y700, "z\n", ""}},
  };
  for (const AheadCase& c : cases) {
    SCOPED_TRACE(c.before.substr(0, 8));
    asio::io_context io;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.before.data(), c.before.size()),
              static_cast<ssize_t>(c.before.size()));
    if (c.closed) ::close(fds[1]);
    PipeStream stream(io, fds[0]);
    LineReader<PipeStream> reader(stream, 4096, 1 << 20, "read |0");
    EXPECT_EQ(reader.readAhead(c.budget), c.ahead);
    EXPECT_EQ(reader.buffered(), c.buffered);
    if (c.buffered == 0) {
      EXPECT_EQ(reader.capacity(), 0u);
    }
    if (!c.closed) {
      ASSERT_EQ(::write(fds[1], c.after.data(), c.after.size()),
                static_cast<ssize_t>(c.after.size()));
      ::close(fds[1]);
    }
    std::vector<std::string> lines;
    for (;;) {
      auto got = testing::runFor(io, reader.readLine(), 5s);
      ASSERT_TRUE(got);
      lines.emplace_back(got->line);
      if (got->err) {
        EXPECT_TRUE(got->err.is(errEOF())) << got->err;
        break;
      }
    }
    EXPECT_EQ(lines, c.lines);
  }
}

// A reader that holds nothing gives its buffer up, and the next read takes one again.
TEST(LineReader, AnEmptyReaderReleasesItsBuffer) {
  asio::io_context io;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  PipeStream stream(io, fds[0]);
  LineReader<PipeStream> reader(stream, 64, 1024, "read |0");
  EXPECT_EQ(reader.capacity(), 0u);
  ASSERT_EQ(::write(fds[1], "one\ntw", 6), 6);
  auto first = testing::runFor(io, reader.readLine(), 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->line, "one\n");
  EXPECT_EQ(reader.capacity(), 64u);
  reader.releaseIfEmpty();  // "tw" is still there
  EXPECT_EQ(reader.capacity(), 64u);
  ASSERT_EQ(::write(fds[1], "o\n", 2), 2);
  auto second = testing::runFor(io, reader.readLine(), 5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->line, "two\n");
  reader.releaseIfEmpty();
  EXPECT_EQ(reader.capacity(), 0u);
  ASSERT_EQ(::write(fds[1], "three\n", 6), 6);
  ::close(fds[1]);
  auto third = testing::runFor(io, reader.readLine(), 5s);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->line, "three\n");
}

}  // namespace
}  // namespace corvane
