// Opening the listener of one of the bridge's side services (the management port, the
// metrics endpoint), which, unlike an engine port, may fail without ending the bridge: the
// failure is logged and the service stays off. Runs on the io thread.
#pragma once

#include <asio/ip/tcp.hpp>
#include <string>
#include <string_view>

namespace corvane {

// Listens on `addr` into `ln` and logs "<what> listener active on ADDR"; on failure logs
// "<what> listener disabled; failed to listen on ADDR: ERR" and returns false. `boundPort`,
// when given, receives the port actually bound (tests listen on port 0).
bool openServiceListener(std::string_view what, const std::string& addr,
                         asio::ip::tcp::acceptor& ln, unsigned short* boundPort);

}  // namespace corvane
