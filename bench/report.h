// The benchmark's settings, its figures and the report that prints them as a table, with
// every figure checked against its target. Single-threaded, like the rest of the benchmark.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "bench_support.h"

namespace corvane::bench {

// Counts and paths of one run; the defaults are the full benchmark.
struct Settings {
  int latency = 5000;
  int warmup = 200;
  int sessions = 500;
  int pausedSessions = 100;  // sessions that each follow a pause, as real clients come
  std::chrono::milliseconds pause{20};
  int stockfishSessions = 500;
  int socatStockfishSessions = 20;
  long lines = 200000;
  int floodRuns = 3;
  int clients = 1000;
  int mgmtConns = 200;
  int queries = 50;
  int storms = 3;  // query storms on each server, taking turns, their samples pooled
  std::string corvane = CORVANE_BIN;
  std::string echoEngine = ECHO_ENGINE;
  std::string stockfish = STOCKFISH_WRAPPER;
  std::string socat;  // found on PATH when empty
  std::string floorRelay = FLOOR_RELAY;
  std::string connect = CORVANE_CONNECT_BIN;
  std::string openssl;  // makes the TLS bridge's certificate; found on PATH when empty
  std::chrono::milliseconds replyWait{10000};
};

// Everything one run measured; a figure stays empty when its part was skipped.
struct Results {
  // The machine's load average (1 minute) before and after the run: other work on the
  // machine shows in every figure.
  std::string loadBefore, loadAfter;
  std::optional<Spread> latDirect, latBridge, latSocat, latFloor;
  // Round trips through a client-side relay in front of the bridge: socat, corvane-connect.
  std::optional<Spread> latSocatClient, latConnectClient;
  // A second bridge (same binary, same engine) with TLS on its engine port: round trips
  // interleaved with the others, and its set-up (connect, handshake, first readyok, close).
  std::optional<Spread> latTls, setupTls;
  std::optional<Spread> setupBridgeEcho, setupBridgePaused, setupSocatEcho, setupBridgeSf,
      setupSocatSf;
  std::optional<double> sfDirectStartMs, sfColdBridgeMs;
  std::optional<double> tpDirect, tpBridge, tpSocat, tpFloor;
  double bytesPerLine = 0;
  double bridgeCpuNsPerLine = 0;
  double floorCpuNsPerLine = 0;  // the floor relay's, in the same runs
  long rssRestKiB = 0, rssAfterLoadKiB = 0, rssLoadedKiB = 0, rssServedKiB = 0;
  long fdsLoaded = 0;
  int usersListed = 0;
  Spread query;
  Spread storm;  // every management connection sending "query" at once
  Spread stormFloor;  // the same storm against a server that only sends the same bytes
  int stormReplies = 0;
  long hwmKiB = 0;  // the bridge's peak resident set over the whole run
  Spread handover;
  double serveAllMs = 0;
  bool servedInOrder = true;
};

// Prints the table and the targets to standard output.
void report(const Settings& s, const Results& r);

}  // namespace corvane::bench
