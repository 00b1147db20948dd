#include "session/pool.h"

#include <fmt/format.h>

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

namespace corvane {

using namespace asio::experimental::awaitable_operators;

Pool::Pool(std::vector<EngineRuntime*> members, const Config& cfg)
    : members_(std::move(members)),
      queueInfo_(cfg.queueInfo),
      queueInfoInterval_(cfg.queueInfoInterval) {
  for (const EngineRuntime* rt : members_) {
    if (!label_.empty()) label_ += '+';
    label_ += rt->spec->name;
  }
}

std::optional<PoolGrant> Pool::tryNow(const std::vector<bool>& eligible) {
  // A free engine has nobody in its line who may use it: unlocking hands an engine straight
  // to the oldest ticket on it.
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (eligible[i] && !members_[i]->sessionMu.locked()) {
      return PoolGrant{members_[i], AsyncMutex::Ticket(members_[i]->sessionMu)};
    }
  }
  return std::nullopt;
}

std::size_t Pool::ahead(const PoolWait* w) const {
  std::size_t n = 0;
  for (const PoolWait* other : line_) {
    if (other == w) break;
    ++n;
  }
  return n;
}

std::size_t Pool::memberOf(const EngineRuntime& rt) const {
  std::size_t member = 0;
  while (members_[member] != &rt) ++member;
  return member;
}

std::size_t Pool::waitingFor(const EngineRuntime& rt) const {
  const std::size_t member = memberOf(rt);
  std::size_t n = 0;
  for (const PoolWait* w : line_) {
    if (w->mayUse(member)) ++n;
  }
  return n;
}

bool Pool::claims(const Hold* h) const {
  // Holds not claimed yet, oldest first; each client in the line, in order, takes the first
  // it may end. Only as many clients as there are holds can claim one, so the walk is short.
  std::vector<const Hold*> open(holds_.begin(), holds_.end());
  for (const PoolWait* w : line_) {
    if (open.empty()) break;
    // A client whose engine has just come free is on its way out of the line.
    if (w->grantedIndex()) continue;
    auto it = std::find_if(open.begin(), open.end(),
                           [&](const Hold* o) { return w->mayUse(o->member_); });
    if (it == open.end()) continue;
    if (*it == h) return true;
    open.erase(it);
  }
  return false;
}

Pool::Hold::Hold(Pool& pool, const EngineRuntime& rt) : pool_(pool), member_(pool.memberOf(rt)) {
  place_ = pool.holds_.insert(pool.holds_.end(), this);
  pool.lineMoved();
}

Pool::Hold::~Hold() {
  pool_.holds_.erase(place_);
  pool_.lineMoved();
}

PoolWait::PoolWait(Pool& pool, const std::vector<bool>& eligible, const asio::any_io_executor& ex)
    : pool_(pool), wake_(ex), tickets_(pool.members_.size()) {
  place_ = pool.line_.insert(pool.line_.end(), this);
  for (std::size_t i = 0; i < tickets_.size(); ++i) {
    if (eligible[i]) tickets_[i].emplace(pool.members_[i]->sessionMu, &wake_);
  }
  pool.lineMoved();
}

PoolWait::~PoolWait() {
  // Everyone behind moves up by one; their news may change.
  auto next = pool_.line_.erase(place_);
  for (; next != pool_.line_.end(); ++next) (*next)->poke();
  pool_.lineMoved();
  // The tickets go with the members, before wake_, which they notify.
}

std::optional<std::size_t> PoolWait::grantedIndex() const {
  for (std::size_t i = 0; i < tickets_.size(); ++i) {
    if (tickets_[i] && tickets_[i]->granted()) return i;
  }
  return std::nullopt;
}

PoolGrant PoolWait::take() {
  std::optional<std::size_t> i = grantedIndex();
  PoolGrant grant{pool_.members_[*i], std::move(*tickets_[*i])};
  // The engines granted too in the same turn go on to the next in their line.
  for (auto& t : tickets_) t.reset();
  return grant;
}

asio::awaitable<Error> PoolWait::run(ClientConn& conn, const bool& leave) {
  // Without news the wait holds nothing but its place: its frame is what a waiting client
  // costs, so the news and their timer live in a frame of their own.
  if (pool_.queueInfo_) co_return co_await runWithNews(conn, leave);
  for (;;) {
    if (leave || grantedIndex()) co_return Error{};
    // Taken before anything that may suspend: a grant, a move of the line or the client's
    // leaving from here on wakes the wait below at once.
    const unsigned long long seen = wake_.generation();
    if (!co_await wake_.waitAfter(seen)) co_return Error{};  // cancelled
  }
}

asio::awaitable<Error> PoolWait::runWithNews(ClientConn& conn, const bool& leave) {
  asio::steady_timer pause(conn.get_executor());
  std::optional<std::size_t> told;
  std::chrono::steady_clock::time_point toldAt;
  for (;;) {
    if (leave || grantedIndex()) co_return Error{};
    const unsigned long long seen = wake_.generation();
    const std::size_t n = pool_.ahead(this);
    const auto now = std::chrono::steady_clock::now();
    if (!told || (n != *told && now - toldAt >= pool_.queueInfoInterval_)) {
      std::string line = queueNewsLine(pool_.label_, n);
      auto [ec, written] = co_await conn.writeAll(asio::buffer(line));
      (void)written;
      if (ec) co_return Error::fromCode(ec, "write");
      told = n;
      toldAt = std::chrono::steady_clock::now();
      continue;  // the line may have moved during the write
    }
    if (n != *told) {
      // Told too recently: the new number goes out when the interval has passed, unless
      // something happens first.
      pause.expires_at(toldAt + pool_.queueInfoInterval_);
      auto r = co_await (wake_.waitAfter(seen) || pause.async_wait(kTupleAwaitable));
      const bool cancelled =
          r.index() == 0 ? !std::get<0>(r) : static_cast<bool>(std::get<0>(std::get<1>(r)));
      if (cancelled) co_return Error{};
      continue;
    }
    if (!co_await wake_.waitAfter(seen)) co_return Error{};  // cancelled
  }
}

std::string queueNewsLine(const std::string& engine, std::size_t ahead) {
  return fmt::format("info string corvane: {} is busy, {} client(s) ahead of you\n", engine, ahead);
}

std::string holdWarningLine(std::size_t waiting, Duration notice) {
  const double seconds = std::chrono::duration<double>(notice).count();
  return fmt::format("info string corvane: {} client(s) waiting; this session ends in {:g} s\n",
                     waiting, seconds);
}

}  // namespace corvane
