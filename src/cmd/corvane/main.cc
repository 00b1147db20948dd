// corvane: serves UCI chess engines on TCP ports. Start-up reads the options, builds the
// engine table, starts every task on one io_context, and then runs it on the main thread
// for the rest of the process's life.
#include <signal.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include "base/log.h"
#include "cmd/corvane/hash_token.h"
#include "cmd/corvane/server.h"
#include "config/options.h"
#include "io/io_thread.h"

int main(int argc, char** argv) {
  using namespace corvane;
  // Writes to a vanished client or engine fail with an error value instead of killing us.
  ::signal(SIGPIPE, SIG_IGN);

  // Everything the tasks borrow is declared before the io_context, so that frames destroyed
  // with it never touch freed state.
  Server srv;
  srv.cfg = parseFlags(argc, argv);
  if (srv.cfg.hashToken) return printTokenHash(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
  logDescriptorLimit(raiseDescriptorLimit());
  auto table = buildEngineSpecs(srv.cfg);
  if (!table.ok()) fatalf("engine config failed: {}", table.err);
  srv.engines = std::move(table.value);

  asio::io_context io(1);
  if (Error err = startServer(io, srv)) fatalLine(err.message());
  IoThreadScope ioThread;
  for (;;) {
    io.run();
    io.restart();
  }
}
