/*
 * Prints one benchmark run as a four-part table (round trip, session set-up, throughput, memory
 * and scale) and then a list of targets, each marked holds, MISSED or n/a. report is the entry
 * point: it takes counts for the headings from Settings and the figures from Results, calls
 * clientRelayRows inside part 1, and calls targets at the end. The helpers us, ratio and mib turn
 * optional or raw figures into strings, so a skipped part prints "n/a" and the columns stay
 * aligned. All output goes to standard output through fmt::print.
 */
#include "report.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace corvane::bench {

namespace {

// Takes the p99 or the median of the spread with one decimal. An empty optional, meaning the part
// was skipped, gives "n/a".
std::string us(const std::optional<Spread>& sp, bool p99) {
  if (!sp) return "n/a";
  return fmt::format("{:.1f}", p99 ? sp->p99Us : sp->medianUs);
}

// Prints a over b with two decimals and an "x" suffix, so ratio(36, 30) gives "1.20x". A zero or
// negative divisor gives "n/a" rather than dividing.
std::string ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}x", a / b) : "n/a"; }

// Converts KiB to MiB with one decimal, so 6144 gives "6.0 MiB".
std::string mib(long kib) { return fmt::format("{:.1f} MiB", kib / 1024.0); }

// One row of the Targets list: the goal as text, the figure measured, and whether it was met. The
// printer shows "n/a" when holds is empty.
struct Target {
  std::string what;
  std::string measured;
  std::optional<bool> holds;
};

// Builds the target rows in a fixed order, adding each comparison only when every figure it reads
// is present. The RSS, query and peak-memory rows are always added, because those fields are plain
// numbers that default to 0 and cannot be tested for absence.
std::vector<Target> targets(const Results& r) {
  std::vector<Target> t;
  auto add = [&](std::string what, std::string measured, std::optional<bool> holds) {
    t.push_back({std::move(what), std::move(measured), holds});
  };
  if (r.latBridge && r.latSocat) {
    add("round trip median <= 1.0x socat", ratio(r.latBridge->medianUs, r.latSocat->medianUs),
        r.latBridge->medianUs <= r.latSocat->medianUs);
    add("round trip p99 <= 1.0x socat p99", ratio(r.latBridge->p99Us, r.latSocat->p99Us),
        r.latBridge->p99Us <= r.latSocat->p99Us);
  }
  if (r.setupBridgeEcho) {
    add("set-up, warm echo engine, median <= 0.5 ms",
        fmt::format("{:.3f} ms", r.setupBridgeEcho->medianUs / 1000),
        r.setupBridgeEcho->medianUs <= 500);
  }
  if (r.setupBridgeSf) {
    add("set-up, warm Stockfish, median <= 0.5 ms",
        fmt::format("{:.3f} ms", r.setupBridgeSf->medianUs / 1000),
        r.setupBridgeSf->medianUs <= 500);
  }
  if (r.setupBridgeSf && r.setupSocatSf) {
    // This is socat's set-up time over the bridge's, so larger means the bridge is faster. For
    // example, 50000 us against 250 us gives 200x, which meets the 100x goal.
    double x = r.setupSocatSf->medianUs / r.setupBridgeSf->medianUs;
    add("set-up >= 100x faster than socat starting Stockfish", fmt::format("{:.0f}x", x), x >= 100);
  }
  if (r.latBridge && r.latFloor) {
    add("round trip median <= 1.15x floor relay",
        ratio(r.latBridge->medianUs, r.latFloor->medianUs),
        r.latBridge->medianUs <= 1.15 * r.latFloor->medianUs);
    add("round trip p99 <= 1.3x floor relay p99", ratio(r.latBridge->p99Us, r.latFloor->p99Us),
        r.latBridge->p99Us <= 1.3 * r.latFloor->p99Us);
  }
  if (r.tpBridge && r.tpSocat) {
    add("throughput >= 1.0x socat", ratio(*r.tpBridge, *r.tpSocat), *r.tpBridge >= *r.tpSocat);
  }
  // A direct pipe has no relay at all: the floor relay, one process between client and
  // engine, is what the bridge's throughput is held to.
  if (r.tpBridge && r.tpFloor) {
    // The bridge may be up to 5% slower than the floor relay. A floor of 400000 lines/s lets the
    // bridge pass at 380000.
    add("throughput >= 0.95x floor relay", ratio(*r.tpBridge, *r.tpFloor),
        *r.tpBridge >= 0.95 * *r.tpFloor);
  }
  // A per-line CPU figure of 0 means it was not measured, so the row is left out.
  if (r.tpBridge && r.bridgeCpuNsPerLine > 0) {
    add("bridge CPU per relayed line <= 1000 ns", fmt::format("{:.0f} ns", r.bridgeCpuNsPerLine),
        r.bridgeCpuNsPerLine <= 1000);
  }
  if (r.latBridge && r.latSocatClient && r.latConnectClient) {
    // These are the extra microseconds each client-side relay adds over the bridge alone. With a
    // bridge at 30, socat at 50 and corvane-connect at 52, the extras are 20 and 22, giving 1.10x,
    // and the target holds because 22 <= 22. If socat adds nothing, the shown figure is "n/a" and
    // the max(…, 0) means the target holds only when corvane-connect adds nothing either.
    double socatExtra = r.latSocatClient->medianUs - r.latBridge->medianUs;
    double connectExtra = r.latConnectClient->medianUs - r.latBridge->medianUs;
    add("corvane-connect's extra round trip <= 1.1x socat's",
        socatExtra > 0 ? ratio(connectExtra, socatExtra) : "n/a",
        connectExtra <= 1.1 * std::max(socatExtra, 0.0));
  }
  if (r.latTls && r.latBridge) {
    add("TLS round trip median <= 1.2x plain corvane",
        ratio(r.latTls->medianUs, r.latBridge->medianUs),
        r.latTls->medianUs <= 1.2 * r.latBridge->medianUs);
    add("TLS round trip p99 <= 1.2x plain corvane p99", ratio(r.latTls->p99Us, r.latBridge->p99Us),
        r.latTls->p99Us <= 1.2 * r.latBridge->p99Us);
  }
  add("RSS at rest <= 6 MiB", mib(r.rssRestKiB), r.rssRestKiB <= 6 * 1024);
  add("RSS with waiting clients + management connections <= 24 MiB", mib(r.rssLoadedKiB),
      r.rssLoadedKiB <= 24 * 1024);
  add("management query p99 <= 20 ms while clients wait",
      fmt::format("{:.2f} ms", r.query.p99Us / 1000), r.query.p99Us <= 20000);
  // The storm rows appear only when a storm got replies. The floor comparison also needs a
  // positive floor p99, since ratio and the 1.3x bound mean nothing against zero.
  if (r.stormReplies > 0) {
    add(fmt::format("query storm ({} at once) p99 <= 20 ms", r.stormReplies),
        fmt::format("{:.2f} ms", r.storm.p99Us / 1000), r.storm.p99Us <= 20000);
    if (r.stormFloor.p99Us > 0) {
      add("query storm p99 <= 1.3x floor server p99", ratio(r.storm.p99Us, r.stormFloor.p99Us),
          r.storm.p99Us <= 1.3 * r.stormFloor.p99Us);
    }
  }
  add("peak RSS (VmHWM) over the run <= 24 MiB", mib(r.hwmKiB), r.hwmKiB <= 24 * 1024);
  return t;
}

// The client-side relays in front of corvane, and what each adds to its round trip.
void clientRelayRows(const Results& r) {
  // Iterates over pointers to the two optional fields, so each row reads the member itself. The
  // "extra" row can be negative when the client relay measured faster than the bridge alone.
  for (auto [name, sp] : {std::pair{"socat + corvane", &r.latSocatClient},
                          std::pair{"corvane-connect + corvane", &r.latConnectClient}}) {
    fmt::print("   {:<34}{:>12}{:>12}\n", name, us(*sp, false), us(*sp, true));
    if (*sp && r.latBridge) {
      fmt::print("   {:<34}{:>12.1f}{:>12.1f}\n", "  extra over corvane",
                 (*sp)->medianUs - r.latBridge->medianUs, (*sp)->p99Us - r.latBridge->p99Us);
    }
  }
}

}  // namespace

// Prints parts 1 to 4 and then the Targets list, in that order. Settings supply only the counts
// and the pause shown in the headings.
void report(const Settings& s, const Results& r) {
  fmt::print(
      "\ncorvane benchmark: the bridge against a direct pipe and socat, on 127.0.0.1, "
      "{} cpus, load average {} before and {} after\n\n",
      std::thread::hardware_concurrency(), r.loadBefore, r.loadAfter);

  fmt::print("1. Round trip \"isready\" -> \"readyok\", {} in one session (echo engine)\n",
             s.latency);
  fmt::print("   {:<34}{:>12}{:>12}\n", "", "median us", "p99 us");
  fmt::print("   {:<34}{:>12}{:>12}\n", "direct pipe", us(r.latDirect, false),
             us(r.latDirect, true));
  fmt::print("   {:<34}{:>12}{:>12}\n", "socat", us(r.latSocat, false), us(r.latSocat, true));
  fmt::print("   {:<34}{:>12}{:>12}\n", "corvane", us(r.latBridge, false), us(r.latBridge, true));
  fmt::print("   {:<34}{:>12}{:>12}\n", "floor relay", us(r.latFloor, false), us(r.latFloor, true));
  if (r.latBridge && r.latFloor) {
    fmt::print("   {:<34}{:>12}{:>12}\n", "corvane / floor relay",
               ratio(r.latBridge->medianUs, r.latFloor->medianUs),
               ratio(r.latBridge->p99Us, r.latFloor->p99Us));
  }
  if (r.latBridge && r.latDirect) {
    fmt::print("   {:<34}{:>12}{:>12}\n", "corvane / direct",
               ratio(r.latBridge->medianUs, r.latDirect->medianUs),
               ratio(r.latBridge->p99Us, r.latDirect->p99Us));
  }
  if (r.latBridge && r.latSocat) {
    fmt::print("   {:<34}{:>12}{:>12}\n", "corvane / socat",
               ratio(r.latBridge->medianUs, r.latSocat->medianUs),
               ratio(r.latBridge->p99Us, r.latSocat->p99Us));
  }
  clientRelayRows(r);
  fmt::print("   {:<34}{:>12}{:>12}\n", "corvane over TLS", us(r.latTls, false), us(r.latTls, true));
  if (r.latTls && r.latBridge) {
    fmt::print("   {:<34}{:>12}{:>12}\n", "corvane over TLS / corvane",
               ratio(r.latTls->medianUs, r.latBridge->medianUs),
               ratio(r.latTls->p99Us, r.latBridge->p99Us));
  }

  fmt::print("\n2. Session set-up: connect, \"isready\", \"readyok\", close\n");
  fmt::print("   {:<34}{:>8}{:>12}{:>12}\n", "", "runs", "median us", "p99 us");
  // The runs column shows "-" when the spread is missing, so a skipped row does not claim a run
  // count.
  auto row = [](const std::string& name, int runs, const std::optional<Spread>& sp) {
    fmt::print("   {:<34}{:>8}{:>12}{:>12}\n", name, sp ? std::to_string(runs) : "-", us(sp, false),
               us(sp, true));
  };
  row("corvane, echo engine warm", s.sessions, r.setupBridgeEcho);
  // The paused row uses its own session count, pausedSessions, not sessions.
  row(fmt::format("  the same, each after {} ms idle", s.pause.count()), s.pausedSessions,
      r.setupBridgePaused);
  row("corvane over TLS (with handshake), warm", s.sessions, r.setupTls);
  row("socat, echo engine per connection", s.sessions, r.setupSocatEcho);
  row("corvane, Stockfish warm", s.stockfishSessions, r.setupBridgeSf);
  row("socat, Stockfish per connection", s.socatStockfishSessions, r.setupSocatSf);
  if (r.setupBridgeEcho && r.setupSocatEcho) {
    fmt::print("   socat / corvane, echo engine:      {}\n",
               ratio(r.setupSocatEcho->medianUs, r.setupBridgeEcho->medianUs));
  }
  if (r.setupBridgeSf && r.setupSocatSf) {
    fmt::print("   socat / corvane, Stockfish:        {}\n",
               ratio(r.setupSocatSf->medianUs, r.setupBridgeSf->medianUs));
  }
  // The cold-start line is printed only when the direct start was measured. A missing
  // first-session figure then prints as 0.0 ms through value_or(0).
  if (r.sfDirectStartMs) {
    fmt::print(
        "   Stockfish start on a pipe (spawn to readyok): {:.1f} ms; first session "
        "through corvane (engine start): {:.1f} ms\n",
        *r.sfDirectStartMs, r.sfColdBridgeMs.value_or(0));
  }

  fmt::print(
      "\n3. Throughput: {} \"info ... pv ...\" lines ({:.0f} bytes each) on one command, "
      "one write per line; median of {}\n",
      s.lines, r.bytesPerLine, s.floodRuns);
  fmt::print("   {:<34}{:>12}{:>12}\n", "", "lines/s", "MB/s");
  auto tp = [&](const char* name, const std::optional<double>& v) {
    if (!v) {
      fmt::print("   {:<34}{:>12}{:>12}\n", name, "n/a", "n/a");
      return;
    }
    // MB/s is lines/s times the bytes per line over 1e6. For example, 500000 lines/s at 120 bytes
    // gives 60.0 MB/s.
    fmt::print("   {:<34}{:>12.0f}{:>12.1f}\n", name, *v, *v * r.bytesPerLine / 1e6);
  };
  tp("direct pipe", r.tpDirect);
  tp("socat", r.tpSocat);
  tp("corvane", r.tpBridge);
  tp("floor relay", r.tpFloor);
  if (r.tpBridge && r.tpSocat) {
    fmt::print("   {:<34}{:>12}\n", "corvane / socat", ratio(*r.tpBridge, *r.tpSocat));
  }
  if (r.tpBridge && r.tpDirect) {
    fmt::print("   {:<34}{:>12}\n", "corvane / direct", ratio(*r.tpBridge, *r.tpDirect));
  }
  if (r.tpBridge && r.tpFloor) {
    fmt::print("   {:<34}{:>12}\n", "corvane / floor relay", ratio(*r.tpBridge, *r.tpFloor));
  }
  // This line is printed unconditionally, so it shows 0 ns when the throughput part was skipped.
  // The floor line after it divides only when its own figure is positive.
  fmt::print("   corvane CPU (user + system) per line: {:.0f} ns\n", r.bridgeCpuNsPerLine);
  if (r.floorCpuNsPerLine > 0) {
    fmt::print("   floor relay CPU (user + system) per line: {:.0f} ns; corvane / floor relay {:.2f}x\n",
               r.floorCpuNsPerLine, r.bridgeCpuNsPerLine / r.floorCpuNsPerLine);
  }

  fmt::print("\n4. Memory and scale (corvane, VmRSS)\n");
  fmt::print("   {:<62}{:>12}\n", "at rest, after start-up", mib(r.rssRestKiB));
  fmt::print("   {:<62}{:>12}\n", "idle after parts 1-3", mib(r.rssAfterLoadKiB));
  fmt::print("   {:<62}{:>12}\n",
             fmt::format("{} clients on one engine (1 in session) + {} management conns", s.clients,
                         s.mgmtConns),
             mib(r.rssLoadedKiB));
  fmt::print("   {:<62}{:>12}\n", "after every client was served", mib(r.rssServedKiB));
  fmt::print("   open descriptors while loaded: {}\n", r.fdsLoaded);
  fmt::print(
      "   management \"query\" listing {} clients, {} runs: median {:.2f} ms, p99 {:.2f} ms\n",
      r.usersListed, s.queries, r.query.medianUs / 1000, r.query.p99Us / 1000);
  if (r.stormReplies > 0) {
    fmt::print(
        "   query storm, {} management connections at once, {} storm(s) taking turns with the "
        "floor's,\n      each reply complete: median {:.2f} ms, p99 {:.2f} ms\n",
        r.stormReplies, s.storms, r.storm.medianUs / 1000, r.storm.p99Us / 1000);
    fmt::print(
        "   the same storm against a floor server (the same reply bytes, sent as the sockets take "
        "them):\n      median {:.2f} ms, p99 {:.2f} ms; corvane/floor p99 {}\n",
        r.stormFloor.medianUs / 1000, r.stormFloor.p99Us / 1000,
        ratio(r.storm.p99Us, r.stormFloor.p99Us));
  }
  fmt::print("   {:<62}{:>12}\n", "peak (VmHWM) over the whole run", mib(r.hwmKiB));
  // Counts s.clients - 1 because, as the loaded-memory row says, one of the clients is already in
  // session while the others wait.
  fmt::print(
      "   {} waiting clients served in turn{}: {:.0f} ms in all; hand-over median {:.1f} "
      "us, p99 {:.1f} us\n",
      s.clients - 1, r.servedInOrder ? ", in arrival order" : " (NOT in arrival order)",
      r.serveAllMs, r.handover.medianUs, r.handover.p99Us);

  fmt::print("\nTargets\n");
  // An empty holds prints "n/a", true prints "holds", and false prints "MISSED".
  for (const Target& t : targets(r)) {
    fmt::print("   {:<62}{:>12}   {}\n", t.what, t.measured,
               !t.holds   ? "n/a"
               : *t.holds ? "holds"
                          : "MISSED");
  }
}

}  // namespace corvane::bench
