// Fuzzes the identity rewrite of engine lines. The input holds, separated by NUL bytes, the
// engine line, the connection's local address, the configured advertise host, the engine
// name, its port text and the separator (missing pieces are empty; a first byte with its
// low bit set turns the rewrite on). Checked by its properties: only lines that begin with
// "id name " change, and such a line always starts with the identity prefix, keeps the
// engine's own name behind the separator and ends as the line did.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "base/text.h"
#include "check.h"
#include "reference_text.h"
#include "config/config.h"
#include "config/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  using fuzzref::referenceTrim;
  if (size == 0) return 0;
  const bool on = data[0] & 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> parts(6);
  for (size_t i = 0, begin = 0; i < parts.size() && begin <= in.size(); ++i) {
    size_t nul = i + 1 == parts.size() ? in.npos : in.find('\0', begin);
    if (nul == in.npos) nul = in.size();
    parts[i] = in.substr(begin, nul - begin);
    begin = nul + 1;
  }
  const std::string& line = parts[0];
  const std::string& localAddr = parts[1];

  Config cfg;
  cfg.rewriteIDName = on;
  cfg.mgmtAdvertiseHost = parts[2];
  cfg.idNameSeparator = parts[5].empty() ? "##" : parts[5];
  EngineSpec engine;
  engine.name = parts[3];
  engine.port = parts[4];

  std::optional<std::string> rewritten = rewriteIDName(line, cfg, engine, localAddr);

  // The announced host: the advertise host as configured (trimmed) when there is one; never
  // empty.
  const std::string host = advertiseHostFor(cfg, localAddr);
  FUZZ_CHECK(!host.empty());
  if (!referenceTrim(cfg.mgmtAdvertiseHost).empty()) {
    FUZZ_CHECK(host == referenceTrim(cfg.mgmtAdvertiseHost));
  }
  // The identity starts with the fixed prefix, and its port and name can be read back off
  // its end.
  const std::string identity = engineIdentity(host, engine);
  const std::string tail = "_" + engine.port + "_" + engine.name;
  FUZZ_CHECK(identity.rfind("ZEV_A64DED_", 0) == 0);
  FUZZ_CHECK(identity.size() == 11 + host.size() + tail.size());
  FUZZ_CHECK(identity.compare(identity.size() - tail.size(), tail.size(), tail) == 0);
  FUZZ_CHECK(identity.find(host, 11) == 11);

  // Only an "id name " line with the rewrite on changes; every other line passes unchanged.
  const bool idName = std::string_view(line).substr(0, 8) == "id name ";
  FUZZ_CHECK(rewritten.has_value() == (on && idName));
  if (!rewritten) return 0;
  const std::string& got = *rewritten;
  // "id name " and the identity first, then the separator and the engine's own name, and the
  // line ending of the line as it came (every trailing CR and LF).
  const std::string head = "id name " + identity + cfg.idNameSeparator;
  FUZZ_CHECK(got.rfind(head, 0) == 0);
  std::size_t bodyEnd = line.find_last_not_of("\r\n");
  std::string ending = line.substr(bodyEnd == std::string::npos ? 0 : bodyEnd + 1);
  std::string ownName = line.substr(8, line.size() - 8 - ending.size());
  FUZZ_CHECK(got.size() == head.size() + ownName.size() + ending.size());
  FUZZ_CHECK(got.compare(head.size(), ownName.size(), ownName) == 0);
  FUZZ_CHECK(got.compare(got.size() - ending.size(), ending.size(), ending) == 0);
  // Rewriting the rewritten line again only adds the identity once more in front.
  std::optional<std::string> twice = rewriteIDName(got, cfg, engine, localAddr);
  FUZZ_CHECK(twice && *twice == "id name " + identity + cfg.idNameSeparator + got.substr(8));
  return 0;
}
