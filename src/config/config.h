// The daemon's settings (Config) and its engine table (EngineSpec), plain data. Config is
// built once by parseFlags on the main thread before any task exists and is then only
// copied and read. The engine table is built once by buildEngineSpecs, never changes size or
// order, and lives (in place: entries never move) for the whole run; each engine's runtime
// points at its entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace corvane {

struct Config {
  std::string listen = "127.0.0.1:5555";
  std::string profiles;
  std::string mgmtListen = "127.0.0.1:53350";
  std::string mgmtAdvertiseHost;
  bool rewriteIDName = false;
  std::string idNameSeparator = "##";
  std::string engineName = "ra0-veved";
  std::string lc0Path = "/usr/local/bin/lc0";
  std::string weights = "/data/weights.pb.gz";
  std::string backend = "cudnn-fp16";
  std::string backendOpts;
  std::int64_t threads = 2;
  std::int64_t nncache = 200000;
  std::int64_t minibatchSize = 0;
  std::int64_t maxPrefetch = 32;
  std::string authTokenEnv = "UCI_AUTH_TOKEN";
  // A file whose first line is the session token (-token-file); empty: none.
  std::string authTokenFile;
  // The session token: the first line of authTokenFile, or else the variable named by
  // authTokenEnv, trimmed, read once at start-up (the engines never see the variable). Empty:
  // no AUTH line is asked for. Never logged.
  std::string authToken;
  Duration shutdownWait = std::chrono::seconds(3);
  Duration idleExitWait{0};
  Duration engineIdleWait = std::chrono::hours(1);
  // Put back the options a client set when its session ends (off: they stay for the next).
  bool resetOptions = false;
  // Start and warm every engine before its first client, and again after a crash.
  bool preload = false;
  // Listen address of the Prometheus metrics endpoint; blank: no endpoint.
  std::string metricsListen;
  // TLS on every engine port: the certificate chain and key (PEM files; both or neither),
  // and the authority that must have signed every client's certificate (optional). Empty:
  // plain TCP, as without the options.
  std::string tlsCert;
  std::string tlsKey;
  std::string tlsClientCa;
  // Named users, each with a token of their own and maybe a list of engines (the users
  // file, re-read on SIGHUP). Empty: the single token alone, as without the option.
  std::string usersFile;
  // Profile lines that share a port form one pool: a client gets the first free engine.
  bool pools = false;
  // Tell a client that waits for a busy engine how many clients are ahead of it.
  bool queueInfo = false;
  // End a session that has held its engine this long while another client waits for it
  // (-max-hold); 0 never ends one.
  Duration maxHold{0};
  // Read a token on standard input, print its digest for the users file, and exit.
  bool hashToken = false;
  // The engine options file (-engine-options): presets, locks and bounds per engine,
  // re-read on SIGHUP. Empty: the built-in locks alone.
  std::string engineOptionsFile;
  // Check the FEN of every "position fen" a client sends, and refuse one that is no chess
  // position (-check-positions).
  bool checkPositions = false;

  // Every answer the bridge itself waits for from an engine: readyok after
  // "stop\nisready\n" (which waits for a network that loads at the first new game), uciok,
  // a full input pipe (-ready-timeout).
  Duration readyWait = std::chrono::seconds(30);

  // Fixed waits of the daemon. They have no option; tests shorten them.
  // How long a client may take none of the output waiting for it before the bridge gives
  // up on it (resets its connection); its engine stays, and is handed over as after a quit.
  // The same budget as the dead-peer limit below.
  Duration deliveryWait = std::chrono::seconds(60);
  Duration authWait = std::chrono::seconds(10);        // the AUTH line of a session
  Duration mgmtReadWait = std::chrono::seconds(10);    // the command of a management connection
  Duration metricsHeadWait = std::chrono::seconds(2);  // a metrics request's head
  Duration metricsWait = std::chrono::seconds(10);     // a metrics reply's delivery
  Duration idleExitTick = std::chrono::seconds(5);     // bridge idle exit check period
  Duration preloadInterval = std::chrono::minutes(1);  // least time between preloads
  Duration queueInfoInterval = std::chrono::seconds(1);  // least time between news lines
  Duration holdNotice = std::chrono::seconds(60);  // the hold limit's warning, at most this early
  // Engine-port TCP keepalive: idle time, probe interval, probe count. Zero idle disables.
  // Their budget, idle + count x interval (60 s), also limits how long output sent to a
  // client may go unacknowledged.
  Duration keepaliveIdle = std::chrono::seconds(30);
  Duration keepaliveInterval = std::chrono::seconds(10);
  int keepaliveCount = 3;
  // Where the weights search looks, in order ("." is the working directory).
  std::vector<std::string> weightsSearchRoots = {"/data", "/workspace", "."};
};

struct EngineSpec {
  std::string name;
  std::string port;
  std::string listenAddr;
  std::string lc0Path;
  std::string execPathLabel;
  std::vector<std::string> staticArgs;
  bool useStaticArgs = false;
  // The listener takes every local address, IPv6 included, although `listenAddr` reads
  // "0.0.0.0:PORT": a profile port under a listen setting with an empty host (":5555").
  bool everyAddress = false;
};

// Builds the engine table: profile mode when cfg.profiles is not blank, else one entry from
// the options. Single-engine mode cannot fail.
Result<std::vector<EngineSpec>> buildEngineSpecs(const Config& cfg);

// The port part of an address that splits, otherwise the whole text.
std::string listenPort(const std::string& listenAddr);

}  // namespace corvane
