/*
 * Implements the duration histogram and the two guards that keep an engine's session and waiting
 * counts; each guard raises its counts on construction and lowers the live one on destruction, so
 * every way out of a scope is counted.
 */
#include "state/metrics.h"

#include <cassert>

#include "io/io_thread.h"

namespace corvane {

Histogram::Histogram(std::span<const double> bounds) : bounds_(bounds) {
  assert(bounds.size() <= kMaxBounds);
}

void Histogram::observe(Duration d) {
  // A negative reading counts as zero, in its bucket and its sum.
  const std::int64_t ns = d.count() < 0 ? 0 : d.count();
  const double seconds = static_cast<double>(ns) / 1e9;
  std::size_t i = 0;
  while (i < bounds_.size() && seconds > bounds_[i]) ++i;
  ++buckets_[i];
  ++count_;
  sumNS_ += static_cast<std::uint64_t>(ns);
}

std::uint64_t Histogram::cumulative(std::size_t i) const {
  std::uint64_t n = 0;
  for (std::size_t k = 0; k <= i && k < buckets_.size(); ++k) n += buckets_[k];
  return n;
}

CountedSession::CountedSession(EngineMetrics& m) : CountedSession(m, nowNS()) {}

CountedSession::CountedSession(EngineMetrics& m, std::int64_t startNS) : m_(m), startNS_(startNS) {
  assertOnIoThread();
  ++m.sessions;
  ++m.sessionsActive;
}

CountedSession::~CountedSession() {
  --m_.sessionsActive;
  m_.sessionDuration.observe(Duration(nowNS() - startNS_));
  // The end is read only now; without endsAs, or with a null pointer, the session counts as kOpen.
  ++m_.sessionEnds[static_cast<std::size_t>(end_ ? *end_ : SessionEnd::kOpen)];
}

QueuedClient::QueuedClient(EngineMetrics& m) : m_(&m), startNS_(nowNS()) {
  assertOnIoThread();
  ++m.clientsWaiting;
}

void QueuedClient::granted() {
  // m_ is cleared after the first grant, so a second call and the destructor change nothing.
  if (!m_) return;
  --m_->clientsWaiting;
  m_->queueWait.observe(Duration(nowNS() - startNS_));
  m_ = nullptr;
}

QueuedClient::~QueuedClient() {
  if (m_) --m_->clientsWaiting;
}

}  // namespace corvane
