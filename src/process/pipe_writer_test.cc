#include "process/pipe_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <string>

#include "testing/harness.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Everything the pipe holds now, read without waiting.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A pipe whose reader takes nothing: every kind of write is bounded, says why it stopped and
// counts what went in; once the reader takes the bytes, writing goes on; once the reader
// has gone, a write fails with an error instead of a signal.
TEST(PipeWriter, WritesToAPipeNobodyReadsAreBounded) {
  ::signal(SIGPIPE, SIG_IGN);
  asio::io_context io;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  PipeWriter w(io.get_executor(), fds[1]);
  const std::string big(1 << 20, 'x');

  auto began = Clock::now();
  auto err = runFor(io, w.writeWithin(big, 300ms));
  auto took = Clock::now() - began;
  ASSERT_TRUE(err) << "the write never ended";
  EXPECT_TRUE(err->is(errTimeout())) << *err;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  const std::uint64_t held = w.written();
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, big.size());
  EXPECT_FALSE(w.atLineStart());

  // One attempt fails at once; a bounded small write gives up after its time; neither puts
  // a byte in.
  Error once = w.tryWriteSmall("quit\n");
  EXPECT_EQ(once.errnum(), EAGAIN) << once;
  began = Clock::now();
  auto small = runFor(io, w.writeSmall("isready\n", 200ms));
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->is(errTimeout())) << *small;
  EXPECT_GE(Clock::now() - began, 200ms);
  EXPECT_EQ(w.written(), held);

  // The reader takes what is there: the next write goes in whole, behind it.
  EXPECT_EQ(drain(fds[0]).size(), held);
  auto after = runFor(io, w.writeSmall("\nisready\n", 200ms));
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after) << *after;
  EXPECT_EQ(drain(fds[0]), "\nisready\n");
  EXPECT_TRUE(w.atLineStart());

  // The reader has gone.
  ::close(fds[0]);
  auto gone = runFor(io, w.writeWithin("go\n", 200ms));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->errnum(), EPIPE) << *gone;
  w.close();
  auto closed = runFor(io, w.write("go\n"));
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->is(errClosedFile())) << *closed;
}

}  // namespace
}  // namespace corvane
