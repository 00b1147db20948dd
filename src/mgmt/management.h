// The management service: a second TCP port on which older discovery tools send one command
// ("scan" or "query") and read one reply. It reads the engine table and registry snapshots
// only; it never touches engine processes or their locks. Every connection is a task of its
// own on the io thread and owns its socket; the state and the table outlive the io_context.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "io/async.h"
#include "state/server_state.h"

namespace corvane {

inline constexpr std::size_t kMgmtReadBuffer = 1024;

// Listens on cfg.mgmtListen and serves connections for the rest of the run. Returns only
// when listening fails (logged; the daemon goes on without the service). `cfg`, like the
// state and the table, outlives the io_context.
// `boundPort`, when given, receives the port actually bound (tests listen on port 0).
asio::awaitable<void> runManagementListener(const Config& cfg, ServerState& state,
                                            const std::vector<EngineSpec>& engines,
                                            unsigned short* boundPort = nullptr);

// The "query" reply, built once per change of the registry (or of the host's name) and
// shared, immutable, by every connection that writes it: a storm of discovery tools costs
// one reply's formatting and one reply's memory, not one per connection. io thread only.
class QueryReplyCache {
 public:
  std::shared_ptr<const std::string> reply(ServerState& state,
                                           const std::vector<EngineSpec>& engines);

 private:
  std::uint64_t version_ = 0;
  std::string host_, osArch_;
  std::shared_ptr<const std::string> bytes_;
};

// The read deadlines of the management connections that have not sent their command yet, kept
// in one list under one timer: a storm of connections costs no timer each. Every connection
// waits the same time and they arrive in order, so the list is in deadline order. io thread
// only; run() serves it for as long as it lives.
class ReadDeadlines {
 public:
  explicit ReadDeadlines(const asio::any_io_executor& ex) : added_(ex) {}
  ReadDeadlines(const ReadDeadlines&) = delete;
  ReadDeadlines& operator=(const ReadDeadlines&) = delete;

  // A connection's place in the list, from its read's start to its end: once the deadline has
  // passed, the connection's pending operations are cancelled and timedOut() says so.
  class Watch {
   public:
    Watch(ReadDeadlines& list, asio::ip::tcp::socket& conn, Duration wait);
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { stop(); }
    // Leaves the list (the read has ended).
    void stop();
    bool timedOut() const { return timedOut_; }

   private:
    friend class ReadDeadlines;
    ReadDeadlines& list_;
    bool timedOut_ = false;
    bool listed_ = true;
  };

  // Cancels the connections whose deadline has passed, as they pass; ends when cancelled.
  asio::awaitable<void> run();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    asio::ip::tcp::socket* conn;
    Watch* watch;
  };
  std::list<Entry> entries_;
  Notifier added_;
};

// The log lines of the management connections served in one turn of the io loop, written
// together at the end of the turn: a storm of discovery tools costs one write for its lines,
// not one each. What is pending when the io_context is torn down is written then. io thread
// only.
class ServedLog : public std::enable_shared_from_this<ServedLog> {
 public:
  explicit ServedLog(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ServedLog(const ServedLog&) = delete;
  ServedLog& operator=(const ServedLog&) = delete;
  ~ServedLog() { flush(); }
  void add(std::string message);

 private:
  void flush();
  asio::any_io_executor ex_;
  std::vector<std::string> pending_;
};

// Serves one connection (`remote` is its peer's address text, taken at the accept): one read
// of at most 1024 bytes within cfg.mgmtReadWait (watched by `deadlines`), one reply, then the
// close; its served line goes to `served`. `cfg` lives as long as the io_context runs.
asio::awaitable<void> handleManagementConn(asio::ip::tcp::socket conn, std::string remote,
                                           const Config& cfg,
                                           ServerState& state,
                                           const std::vector<EngineSpec>& engines,
                                           std::shared_ptr<QueryReplyCache> queries,
                                           std::shared_ptr<ReadDeadlines> deadlines,
                                           std::shared_ptr<ServedLog> served);

asio::awaitable<void> serveScan(asio::ip::tcp::socket& conn, const Config& cfg,
                                const std::vector<EngineSpec>& engines);
asio::awaitable<void> serveQuery(asio::ip::tcp::socket& conn, ServerState& state,
                                 const std::vector<EngineSpec>& engines,
                                 QueryReplyCache& queries);

enum class MgmtCommand { kScan, kQuery, kUnknown };
// The command of the bytes read: trimmed, lower-cased, then dispatched. `text` gets the
// command text.
MgmtCommand parseMgmtCommand(std::string_view received, std::string& text);

// The first word of a command's text, which is all of an unknown command the log shows.
std::string_view commandWord(std::string_view text);

// The whole query reply for a host name, an OS-ARCH label, the table and a registry
// snapshot.
std::string buildQueryReply(std::string_view hostName, std::string_view osArch,
                            const std::vector<EngineSpec>& engines,
                            const std::vector<SessionInfo>& sessions);
// The machine's host name, or "UNKNOWN_SERVER".
std::string queryHostName();
// The host name and the OS-ARCH label (below) of this machine, from one question to the
// platform.
struct MachineNames {
  std::string host;
  std::string osArch;
};
MachineNames queryMachineNames();

// The OS-ARCH label of the query reply in the spelling the discovery tools know, "Linux
// X86-64": the system name as uname gives it, a space and the machine in capitals, with
// "ARM64" for aarch64 and hyphens for underscores ("X86-64").
std::string osArchLabel(std::string_view sysname, std::string_view machine);
// The label of this machine (uname); "Linux X86-64" when uname fails.
std::string queryOsArch();

}  // namespace corvane
