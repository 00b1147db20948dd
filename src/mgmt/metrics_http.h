// The metrics endpoint: an HTTP listener, off unless -metrics-listen names an address, that
// answers GET /metrics with the bridge's counters in the Prometheus text format and closes
// after each reply. Every connection is a task of its own on the io thread that owns its
// socket; it reads the counters (which belong to the io thread) only to render the page, and
// never touches an engine, a session or a lock. At most kMetricsConnLimit connections are
// served at a time, so a flood of connections cannot take the descriptors the engine ports
// need: when all places are taken, a new connection takes the place of the oldest one that
// has not finished its request head (closed at once), and is closed itself only when every
// place is busy with a reply.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "mgmt/metrics_text.h"
#include "state/server_state.h"

namespace corvane {

inline constexpr std::size_t kMetricsConnLimit = 32;

// Listens on cfg.metricsListen and serves connections for the rest of the run. Returns only
// when listening fails (logged; the bridge goes on without the endpoint). `engines` names
// every engine's counters, in table order; the counters and `state` must outlive the
// io_context. `boundPort`, when given, receives the port actually bound.
asio::awaitable<void> runMetricsListener(Config cfg, ServerState& state,
                                         std::vector<EngineSeries> engines,
                                         unsigned short* boundPort = nullptr);

// A whole HTTP/1.1 reply with Connection: close.
std::string httpReply(int status, std::string_view contentType, std::string_view body);

}  // namespace corvane
