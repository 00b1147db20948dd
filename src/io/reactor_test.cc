// The io_context's reactor must never hand the readiness of a closed descriptor to the next
// descriptor it registers: the engine waiter takes a readable pidfd for an exit.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <memory>

namespace corvane {
namespace {

using asio::posix::stream_descriptor;
using namespace std::chrono_literals;

// A socket turns readable, the reactor queues its record with that readiness, and before the
// record's turn a handler closes the socket and registers a fresh, empty pipe, which gets the
// same record. A wait on the pipe must stay pending.
TEST(Reactor, DescriptorRegisteredWhileAClosedOnesReadinessIsQueuedStaysQuiet) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    asio::io_context io(1);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    auto sock = std::make_unique<stream_descriptor>(io, sv[0]);
    sock->async_wait(stream_descriptor::wait_read, [](std::error_code) {});
    io.poll();
    ASSERT_EQ(::write(sv[1], "x", 1), 1);

    std::unique_ptr<stream_descriptor> pipe;
    bool completed = false;
    asio::post(io, [&] {
      sock->close();
      pipe = std::make_unique<stream_descriptor>(io, p[0]);
      pipe->async_wait(stream_descriptor::wait_read,
                       [&](std::error_code ec) { completed = !ec; });
    });
    for (int i = 0; i < 5; ++i) io.run_one_for(5ms);
    io.poll();
    EXPECT_FALSE(completed) << "attempt " << attempt << ": an empty pipe was reported readable";

    pipe.reset();
    sock.reset();
    ::close(sv[1]);
    ::close(p[1]);
    if (completed) break;
  }
}

}  // namespace
}  // namespace corvane
