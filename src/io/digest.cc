/*
 * Computes SHA-256 with OpenSSL's one-shot call and renders a digest as a prefixed lower-case hex
 * string.
 */
#include "io/digest.h"

#include <openssl/sha.h>

namespace corvane {

Sha256 sha256(std::string_view data) {
  Sha256 out{};
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string sha256Text(const Sha256& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (std::uint8_t b : digest) {
    // High nibble first: byte 0xa5 gives 'a' then '5'.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace corvane
