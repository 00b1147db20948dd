// Fuzzes the dispatch of a management command (the bytes of one read) by its properties:
// white space around a command and the case of its letters never change what it is; a scan
// is a text that begins with "scan" and a query exactly "query"; the command text the log
// shows has no white space at either end and no capital ASCII letter; and the commands the
// discovery tools send are always understood, whatever the read holds besides.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "mgmt/management.h"
#include "reference_text.h"

namespace {

corvane::MgmtCommand dispatch(std::string_view received) {
  std::string text;
  return corvane::parseMgmtCommand(received, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::MgmtCommand;
  // The service never looks past one read of 1024 bytes.
  if (size > corvane::kMgmtReadBuffer) size = corvane::kMgmtReadBuffer;
  std::string_view received(reinterpret_cast<const char*>(data), size);
  std::string text = "left over";
  MgmtCommand cmd = corvane::parseMgmtCommand(received, text);

  FUZZ_CHECK(fuzzref::referenceTrim(text) == text);
  for (char c : text) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  FUZZ_CHECK(text.size() <= 4 * received.size());
  if (fuzzref::referenceTrim(received).empty()) FUZZ_CHECK(text.empty());
  if (cmd == MgmtCommand::kScan) FUZZ_CHECK(text.rfind("scan", 0) == 0);
  if (cmd == MgmtCommand::kQuery) FUZZ_CHECK(text == "query");
  // A text that begins with "scan" is a scan, and "query" alone a query.
  if (text.rfind("scan", 0) == 0) FUZZ_CHECK(cmd == MgmtCommand::kScan);
  if (text == "query") FUZZ_CHECK(cmd == MgmtCommand::kQuery);

  // White space around it and capitals change nothing.
  FUZZ_CHECK(dispatch(" \t" + std::string(received) + "\r\n") == cmd);
  std::string upper(received);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  FUZZ_CHECK(dispatch(upper) == cmd);

  // "scan" in front of anything is a scan; "query" with a word behind it is not a query.
  FUZZ_CHECK(dispatch("Scan" + std::string(received)) == MgmtCommand::kScan);
  if (!fuzzref::referenceTrim(received).empty()) {
    FUZZ_CHECK(dispatch("query " + std::string(received)) != MgmtCommand::kQuery);
  }
  return 0;
}
