// The identity under which the bridge announces an engine, and the rewrite that puts it into
// the engine's "id name" line. The management port's scan and the sessions' engine output
// both use it, so a discovery tool and a GUI see the same text for the same engine.
//
// The identity is "ZEV_A64DED_" + host + "_" + port + "_" + name. The prefix is fixed: the
// discovery tools that scan the management port look for it to tell a bridge's engines from
// other lines, and clients parse the host and port back out of the text that follows it.
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace corvane {

inline constexpr std::string_view kIdentityPrefix = "ZEV_A64DED_";

// The host announced in identities: the configured advertise host, else the host of the
// connection's local address ("host:port"), else "127.0.0.1". Never empty.
std::string advertiseHostFor(const Config& cfg, std::string_view localAddr);

// "ZEV_A64DED_" + host + "_" + port + "_" + name.
std::string engineIdentity(std::string_view host, const EngineSpec& engine);

// What to send in place of an engine line when the rewrite is on and the line is an
// "id name " line: "id name ", the identity, the separator, the engine's own name and the
// line's original line ending. Nothing for every other line, and for every line while the
// rewrite is off: the line goes out as it is. `localAddr` is the client connection's local
// address.
std::optional<std::string> rewriteIDName(std::string_view line, const Config& cfg,
                                         const EngineSpec& engine, std::string_view localAddr);

}  // namespace corvane
