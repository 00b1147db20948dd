// The engine table: one entry from the options, or one per line of the profiles file.

#include "base/address.h"
#include "base/text.h"
#include "config/config.h"
#include "config/profiles.h"

namespace corvane {

namespace {

// Builds one spec per profile entry, in the order loadProfiles returns them. Each engine listens
// on the host of cfg.listen with its profile's own port, e.g. "[::1]:5555" and port 5556 give
// "[::1]:5556". An error from loading the profiles is returned unchanged.
Result<std::vector<EngineSpec>> buildProfileEngineSpecs(const Config& cfg) {
  Result<std::vector<ProfileEntry>> entries = loadProfiles(cfg.profiles, cfg.pools);
  if (!entries.ok()) return entries.err;
  const std::string host = listenHost(cfg.listen);
  const std::optional<HostPort> listen = splitHostPort(cfg.listen);
  const bool everyAddress = listen && listen->host.empty();
  const std::string baseDir = profileBaseDir(cfg.profiles);
  std::vector<EngineSpec> specs;
  specs.reserve(entries.value.size());
  for (const ProfileEntry& p : entries.value) {
    EngineSpec spec;
    spec.name = p.name;
    spec.port = p.port;
    // A host containing a colon is an IPv6 address and must be bracketed before the port is added.
    spec.listenAddr =
        host.find(':') != std::string::npos ? "[" + host + "]:" + p.port : host + ":" + p.port;
    spec.everyAddress = everyAddress;
    spec.lc0Path = resolveProfileExecutable(baseDir, p);
    spec.execPathLabel = spec.lc0Path;
    // useArgs tells whether the profile line gave fixed arguments; an engine without them keeps
    // the default argument list.
    auto [args, useArgs] = parseProfileArgs(p.args);
    spec.staticArgs = std::move(args);
    spec.useStaticArgs = useArgs;
    specs.push_back(std::move(spec));
  }
  return specs;
}

}  // namespace

// Without a profiles path, the single engine is made of the options exactly as held, untrimmed.
Result<std::vector<EngineSpec>> buildEngineSpecs(const Config& cfg) {
  // Only this test trims: the path itself is used as held.
  if (!isBlank(cfg.profiles)) return buildProfileEngineSpecs(cfg);
  EngineSpec spec;
  spec.name = cfg.engineName;
  spec.port = listenPort(cfg.listen);
  spec.listenAddr = cfg.listen;
  spec.lc0Path = cfg.lc0Path;
  spec.execPathLabel = cfg.lc0Path;
  return std::vector<EngineSpec>{std::move(spec)};
}

// When no port can be split off, the whole text is returned: "localhost" gives "localhost" and ""
// gives "".
std::string listenPort(const std::string& listenAddr) {
  std::optional<HostPort> hp = splitHostPort(listenAddr);
  return hp ? hp->port : listenAddr;
}

}  // namespace corvane
