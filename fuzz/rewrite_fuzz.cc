// Fuzzes the identity rewrite of engine lines. The input holds, separated by NUL bytes, the
// engine line, the connection's local address, the configured advertise host, the engine
// name, its port text and the separator (missing pieces are empty; a first byte with its
// low bit set turns the rewrite on). The result is checked against a literal reading of the
// rule: only lines that begin with "id name " change, into "id name ", the identity, the
// separator, the rest of the line and its original run of line endings.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "base/text.h"
#include "check.h"
#include "config/config.h"
#include "config/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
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
  std::string got = rewritten ? *rewritten : line;

  std::string host(trim(cfg.mgmtAdvertiseHost));
  if (host.empty()) host = hostFromAddr(localAddr);
  if (host.empty()) host = "127.0.0.1";
  FUZZ_CHECK(advertiseHostFor(cfg, localAddr) == host);
  FUZZ_CHECK(engineIdentity(host, engine) ==
             "ZEV_A64DED_" + host + "_" + engine.port + "_" + engine.name);

  size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
  std::string_view body = std::string_view(line).substr(0, end);
  std::string_view suffix = std::string_view(line).substr(end);
  if (!on || body.substr(0, 8) != "id name ") {
    FUZZ_CHECK(got == line);
    return 0;
  }
  std::string want = "id name ZEV_A64DED_" + host + "_" + engine.port + "_" + engine.name +
                     cfg.idNameSeparator + std::string(body.substr(8)) + std::string(suffix);
  FUZZ_CHECK(got == want);
  return 0;
}
