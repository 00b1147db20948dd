#include "config/identity.h"

#include "base/address.h"
#include "base/text.h"

namespace corvane {

namespace {
constexpr std::string_view kIDName = "id name ";
}  // namespace

std::string advertiseHostFor(const Config& cfg, std::string_view localAddr) {
  std::string_view configured = trim(cfg.mgmtAdvertiseHost);
  if (!configured.empty()) return std::string(configured);
  std::string host = hostFromAddr(localAddr);
  return host.empty() ? "127.0.0.1" : host;
}

std::string engineIdentity(std::string_view host, const EngineSpec& engine) {
  std::string id(kIdentityPrefix);
  id.append(host).append("_").append(engine.port).append("_").append(engine.name);
  return id;
}

std::optional<std::string> rewriteIDName(std::string_view line, const Config& cfg,
                                         const EngineSpec& engine, std::string_view localAddr) {
  if (!cfg.rewriteIDName || !line.starts_with(kIDName)) return std::nullopt;
  std::size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
  // The prefix holds no line ending, so the name is what lies between it and the ending (empty
  // for a line that is only "id name ").
  std::string_view origName = line.substr(kIDName.size(), end - kIDName.size());
  std::string out(kIDName);
  out.append(engineIdentity(advertiseHostFor(cfg, localAddr), engine));
  out.append(cfg.idNameSeparator).append(origName).append(line.substr(end));
  return out;
}

}  // namespace corvane
