// SHA-256 through OpenSSL, for the users file: the bridge keeps the digest of each user's
// token, never the token. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::string_view data);

// "sha256:" and the digest in lower-case hex, as the users file writes it.
std::string sha256Text(const Sha256& digest);

}  // namespace corvane
