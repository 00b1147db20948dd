// The two line pumps of a client session and the identity rewrite. Both pumps run as tasks
// of their own on the io thread, borrow the session's socket, reader and stop signal (the
// session outlives them: it waits for both results before it returns), and report their end
// as an error value. Neither pump logs or closes anything: the session does.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/error.h"
#include "base/line_reader.h"
#include "config/config.h"
#include "engine/runtime.h"

namespace corvane {

using ClientReader = LineReader<asio::ip::tcp::socket>;

inline constexpr std::size_t kClientReadBuffer = 4096;
inline constexpr std::size_t kClientLineLimit = 1024 * 1024;
inline constexpr std::string_view kIdentityPrefix = "ZEV_A64DED_";

// Client to engine: forwards every client line to the engine's stdin unchanged, stamps
// `rt.lastInputNS` for every non-blank line, notes the searches and readiness checks it
// hands the engine (`run->inFlight`), and ends without error at a "quit" line (which never
// reaches the engine) or at the end of the client's input.
asio::awaitable<Error> forwardClientInput(EngineRuntime& rt, ClientReader& reader,
                                          std::shared_ptr<RunningEngine> run);

// Engine to client: sends every queued engine line to `dst`, one write per line, through the
// identity rewrite, noting the answers it takes in `answers`. Ends without error when `stop`
// is raised (queued lines stay queued) or when the queue has ended and is empty; ends with the
// error of a failed write.
asio::awaitable<Error> forwardEngineOutput(asio::ip::tcp::socket& dst, LineQueue& src,
                                           InFlight& answers, const Config& cfg,
                                           const EngineSpec& engine,
                                           const asio::ip::tcp::socket& conn, Event& stop);

// The text to send in place of an engine line: "id name " lines carry the engine identity
// in front of the engine's own name when the rewrite is on.
std::string maybeRewriteIDNameLine(std::string_view line, const Config& cfg,
                                   const EngineSpec& engine, const asio::ip::tcp::socket& conn);
// The same, with the connection's local address given as text.
std::string rewriteIDNameLine(std::string_view line, const Config& cfg, const EngineSpec& engine,
                              std::string_view localAddr);

// The host announced in identities: the configured advertise host, else the host of the
// connection's local address, else "127.0.0.1". Never empty.
std::string scanAdvertiseHost(const Config& cfg, const asio::ip::tcp::socket& conn);
std::string advertiseHostFor(const Config& cfg, std::string_view localAddr);

// "ZEV_A64DED_" + host + "_" + port + "_" + name.
std::string engineIdentity(std::string_view host, const EngineSpec& engine);

}  // namespace corvane
