// Fuzzes the dispatch of a management command (the bytes of one read): the command text is
// the received text trimmed and lower-cased; "scan..." (four bytes or more) is a scan, the
// exact text "query" a query, anything else unknown.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "check.h"
#include "mgmt/management.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The service never looks past one read of 1024 bytes.
  if (size > corvane::kMgmtReadBuffer) size = corvane::kMgmtReadBuffer;
  std::string_view received(reinterpret_cast<const char*>(data), size);
  std::string text = "left over";
  corvane::MgmtCommand cmd = corvane::parseMgmtCommand(received, text);
  FUZZ_CHECK(text == corvane::toLower(corvane::trim(received)));
  FUZZ_CHECK(text.size() <= 4 * received.size());
  bool scan = text.size() >= 4 && text.compare(0, 4, "scan") == 0;
  bool query = text == "query";
  FUZZ_CHECK((cmd == corvane::MgmtCommand::kScan) == scan);
  FUZZ_CHECK((cmd == corvane::MgmtCommand::kQuery) == query);
  FUZZ_CHECK((cmd == corvane::MgmtCommand::kUnknown) == (!scan && !query));
  return 0;
}
