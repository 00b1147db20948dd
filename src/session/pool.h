// A pool: the engines behind one engine port. Without -pools every engine is a pool of its
// own; with it, the profile lines that share a port form one. A client gets the first free
// engine of the pool it may use, or waits in the pool's one line, first come first served,
// until one is free. Each engine keeps its own session mutex (its idle stop and preload take
// it too); a waiting client holds a ticket on the mutex of every engine it may use, all taken
// in its arrival order, so every engine serves the line in that order, and the first ticket
// granted wins while the others are let go of (a lock one of them got meanwhile passes on to
// the next in line).
//
// With -queue-info a waiting client is told how many clients are ahead of it in the line:
// when it starts to wait, and when that number changes, at most once per interval. With
// -max-hold the sessions on the pool's engines watch the line (LineWatch) for clients waiting
// for them.
//
// Everything here lives on the io thread. A Pool lives for the whole run (the Server holds
// it) and borrows its engines' runtimes, which live as long. A PoolWait lives in the frame of
// the waiting session.
#pragma once

#include <asio/awaitable.hpp>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "engine/runtime.h"
#include "io/async.h"
#include "io/client_conn.h"

namespace corvane {

class PoolWait;

// An engine of the pool and the ticket that holds its session mutex.
struct PoolGrant {
  EngineRuntime* rt = nullptr;
  AsyncMutex::Ticket ticket;
};

class Pool {
 public:
  // `members` in table order, at least one.
  Pool(std::vector<EngineRuntime*> members, const Config& cfg);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const std::vector<EngineRuntime*>& members() const { return members_; }
  // The engines' names joined with "+"; the one name for a pool of one.
  const std::string& label() const { return label_; }
  // The first engine: its counters take what happens on the port before a client has an
  // engine (refused AUTH lines, clients in line).
  EngineRuntime& home() const { return *members_.front(); }
  bool single() const { return members_.size() == 1; }

  // The first free engine among those `eligible` marks (one flag per member), at once; none
  // when every one of them is busy.
  std::optional<PoolGrant> tryNow(const std::vector<bool>& eligible);

  // The clients in the line that may use `rt`, one of the members: those the session on it
  // keeps waiting.
  std::size_t waitingFor(const EngineRuntime& rt) const;
  // A watcher of the line: `n` is notified whenever a client joins the line or leaves it,
  // for as long as the watch lives. The pool owns no timer of its own, so it may outlive the
  // io_context; a watch lives in a session's frame.
  class LineWatch {
   public:
    LineWatch(Pool& pool, Notifier& n) : pool_(pool) {
      place_ = pool.watchers_.insert(pool.watchers_.end(), &n);
    }
    LineWatch(const LineWatch&) = delete;
    LineWatch& operator=(const LineWatch&) = delete;
    ~LineWatch() { pool_.watchers_.erase(place_); }

   private:
    Pool& pool_;
    std::list<Notifier*>::iterator place_;
  };

  // A session holding one of the pool's engines under the hold limit, from the start of its
  // relay for as long as the hold is watched; the watchers hear of holds that begin and end
  // as of clients that join and leave the line. A waiting client can end one hold at most:
  // taking the line in order, each client claims the hold that began first among those on
  // engines it may use that no client ahead of it has claimed. So one client cuts one session
  // (the one longest past the limit), two cut two, and a client that gets an engine that
  // came free claims nothing any more.
  class Hold {
   public:
    Hold(Pool& pool, const EngineRuntime& rt);
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();
    // Whether a waiting client claims this hold.
    bool claimed() const { return pool_.claims(this); }

   private:
    friend class Pool;
    Pool& pool_;
    std::size_t member_;
    std::list<Hold*>::iterator place_;
  };

 private:
  friend class PoolWait;
  // The number of clients ahead of `w` in the line.
  std::size_t ahead(const PoolWait* w) const;
  std::size_t memberOf(const EngineRuntime& rt) const;
  bool claims(const Hold* h) const;

  std::vector<EngineRuntime*> members_;
  std::string label_;
  bool queueInfo_;
  Duration queueInfoInterval_;
  void lineMoved() {
    for (Notifier* n : watchers_) n->notify();
  }

  std::list<PoolWait*> line_;  // in arrival order
  std::list<Notifier*> watchers_;
  std::list<Hold*> holds_;  // in the order they began
};

// A client's place in its pool's line, with a ticket on every engine it may use. Leaving the
// line (the destructor) lets go of every ticket still held: a place before its turn is given
// up, a lock granted meanwhile passes on.
class PoolWait {
 public:
  PoolWait(Pool& pool, const std::vector<bool>& eligible, const asio::any_io_executor& ex);
  PoolWait(const PoolWait&) = delete;
  PoolWait& operator=(const PoolWait&) = delete;
  ~PoolWait();

  // Waits until one of the tickets holds its engine, or `leave` turns true (whoever sets it
  // notifies wake()). With -queue-info, writes the news lines to `conn` meanwhile. Ends with
  // the write's error when a news line cannot be written. Takes nothing: cancelled (the loser
  // of a race), or left, it leaves the tickets as they are. Runs while this object lives;
  // `leave` must outlive it.
  asio::awaitable<Error> run(ClientConn& conn, const bool& leave);

  // What the wait waits on: the tickets and the line notify it.
  Notifier& wake() { return wake_; }

  // The granted engine and its ticket, once run() has ended without error; the other
  // tickets are let go of.
  PoolGrant take();

 private:
  friend class Pool;
  std::optional<std::size_t> grantedIndex() const;
  // run() with -queue-info.
  asio::awaitable<Error> runWithNews(ClientConn& conn, const bool& leave);
  // Wakes the waiting run(): a ticket was granted, or the line moved.
  void poke() { wake_.notify(); }
  // Whether the client may use member `i` of the pool.
  bool mayUse(std::size_t i) const { return tickets_[i].has_value(); }

  Pool& pool_;
  Notifier wake_;  // declared before the tickets, which notify it
  std::vector<std::optional<AsyncMutex::Ticket>> tickets_;  // one per member
  std::list<PoolWait*>::iterator place_;
};

// The news line for a client with `ahead` clients before it in the line for `engine`.
std::string queueNewsLine(const std::string& engine, std::size_t ahead);

// The warning for a session that ends in `notice` because `waiting` clients wait for its
// engine (the notice in seconds, as "60" or "0.5").
std::string holdWarningLine(std::size_t waiting, Duration notice);

}  // namespace corvane
