// Fuzzes what single lines mean to a session and to its engine's books, against literal
// readings of the rules. The input is a token and a line, separated by the first NUL byte
// (without one, the whole input is the line and the token is fixed):
// - the AUTH check takes the line when, trimmed of white space at both ends, it is exactly
//   "AUTH " and the token, and a well-formed AUTH line of a trimmed token always passes;
// - the client pump ends the session at a line that trims to "quit", and counts every line
//   that is not blank as input for the idle stop;
// - the engine books count "go" and "isready" given, and take back a search for a line whose
//   first word is "bestmove" (or that begins "Nodes searched:", a perft total) and a
//   readiness check for the word "readyok" standing alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "engine/books.h"
#include "reference_text.h"
#include "session/forward.h"
#include "session/session.h"

namespace {

using namespace fuzzref;

bool asciiBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::vector<std::string_view> asciiWords(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    if (asciiBlank(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && !asciiBlank(s[j])) ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string token = "s3cret-T0ken";
  std::string_view line = in;
  if (std::size_t nul = in.find('\0'); nul != std::string_view::npos) {
    token = std::string(in.substr(0, nul));
    line = in.substr(nul + 1);
  }
  const std::string_view trimmed = referenceTrim(line);

  // The AUTH line.
  FUZZ_CHECK(authLineMatches(line, token) == (trimmed == "AUTH " + token));
  if (!token.empty() && referenceTrim(token) == token) {
    FUZZ_CHECK(authLineMatches("AUTH " + token + "\n", token));
    FUZZ_CHECK(authLineMatches(" \tAUTH " + token + " \r\n", token));
    FUZZ_CHECK(!authLineMatches("AUTH " + token + "x\n", token));
  }

  // The client line: quit, and input for the idle stop.
  ClientLineRole role = clientLineRole(line);
  FUZZ_CHECK(role.quit == (trimmed == "quit"));
  FUZZ_CHECK(role.input == !trimmed.empty());
  FUZZ_CHECK(!role.quit || role.input);

  // The engine's books: what a line given starts, what a line taken answers.
  std::vector<std::string_view> words = asciiWords(line);
  EngineBooks given;
  given.clientSent(line, true);
  FUZZ_CHECK(given.open() == (!words.empty() && words[0] == "go" ? 1 : 0));
  FUZZ_CHECK(given.readyPending() == (!words.empty() && words[0] == "isready" ? 1u : 0u));
  FUZZ_CHECK(given.owes() == (given.open() > 0));

  EngineBooks owed;
  owed.clientSent("go infinite\n", true);
  owed.clientSent("isready\n", true);
  const EngineBooks::Read read = owed.read(line);
  const bool bestmove = !words.empty() && (words[0] == "bestmove" ||
                                           (words.size() >= 2 && words[0] == "Nodes" &&
                                            words[1] == "searched:"));
  // "readyok" trimmed, set apart from what stands around it by ASCII blanks as UCI words are.
  std::size_t at = line.find("readyok");
  bool alone = trimmed == "readyok" && at != std::string_view::npos;
  for (std::size_t i = 0; alone && i < at; ++i) alone = asciiBlank(line[i]);
  if (alone && at + 7 < line.size()) alone = asciiBlank(line[at + 7]);
  FUZZ_CHECK(owed.open() == (bestmove ? 0 : 1));
  FUZZ_CHECK(owed.readyPending() == (alone ? 0u : 1u));
  // A client's readyok is the client's: only the bridge's leaves the stream.
  FUZZ_CHECK(read == EngineBooks::Read::kLine);

  // The hand-over's barrier settles every open search at its readyok, and nothing else does.
  const bool barrier = owed.owes();
  const std::uint64_t asked = owed.handOverSent(barrier);
  if (alone) {
    FUZZ_CHECK(owed.read("readyok\n") == EngineBooks::Read::kBridgeReadyok);
    FUZZ_CHECK(owed.bridgeAnswered() == asked && !owed.owes());
  }
  return 0;
}
