// `corvane -hash-token`: the digest a users file holds for a token, so that the token itself
// never has to be written into the file (nor on a command line, where `ps` shows it).
#pragma once

namespace corvane {

// Reads a token from `in` (white space around it trimmed, at most 64 KiB), writes its
// "sha256:HEX" and a line feed to `out`, and returns the exit status: 0, or 1 with a message
// on `err` when there is no token.
int printTokenHash(int in, int out, int err);

}  // namespace corvane
