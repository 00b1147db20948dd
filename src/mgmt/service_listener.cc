/*
 * Opens a side service's listener and logs whether it came up; an optional out parameter reports
 * the bound port.
 */
#include "mgmt/service_listener.h"

#include "base/log.h"
#include "io/net.h"

namespace corvane {

bool openServiceListener(std::string_view what, const std::string& addr,
                         asio::ip::tcp::acceptor& ln, unsigned short* boundPort) {
  if (Error err = listenTcp(addr, ln)) {
    logf("{} listener disabled; failed to listen on {}: {}", what, addr, err);
    return false;
  }
  if (boundPort) {
    // This overload does not throw, so a failed endpoint query cannot raise after the listen has
    // succeeded.
    std::error_code ec;
    *boundPort = ln.local_endpoint(ec).port();
  }
  logf("{} listener active on {}", what, addr);
  return true;
}

}  // namespace corvane
