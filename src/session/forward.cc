#include "session/forward.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/write.hpp>

#include "base/address.h"
#include "base/net.h"
#include "base/text.h"

namespace corvane {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<Error> forwardClientInput(EngineRuntime& rt, ClientReader& reader,
                                          std::shared_ptr<RunningEngine> run) {
  for (;;) {
    LineRead got = co_await reader.readLine();
    if (!got.line.empty()) {
      std::string_view trimmed = trim(got.line);
      if (!trimmed.empty()) rt.lastInputNS.store(nowNS(), std::memory_order_relaxed);
      // The engine outlives the session, so the client's quit never reaches it.
      if (trimmed == "quit") co_return Error{};
      Error werr = co_await run->stdin.write(got.line);
      if (werr) co_return werr;
    }
    if (got.err) co_return got.err.is(errEOF()) ? Error{} : got.err;
  }
}

asio::awaitable<Error> forwardEngineOutput(asio::ip::tcp::socket& dst, LineQueue& src,
                                           const Config& cfg, const EngineSpec& engine,
                                           const asio::ip::tcp::socket& conn, Event& stop) {
  for (;;) {
    if (stop.raised()) co_return Error{};
    std::optional<std::string> line = src.tryPop();
    if (!line) {
      if (src.finished()) co_return Error{};
      auto got = co_await (src.pop() || stop.wait());
      if (got.index() == 1) co_return Error{};
      line = std::move(std::get<0>(got));
      if (!line) continue;  // the queue ended: checked at the top
    }
    if (cfg.rewriteIDName) *line = maybeRewriteIDNameLine(*line, cfg, engine, conn);
    // Latency first: every line leaves on its own write, never waiting for the next one.
    auto [ec, n] = co_await asio::async_write(dst, asio::buffer(*line), kTupleAwaitable);
    (void)n;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        co_return Error::wrap("write tcp", errClosedConn());
      }
      co_return Error::fromCode(ec, "write tcp " + localText(dst) + "->" + remoteText(dst));
    }
  }
}

std::string engineIdentity(std::string_view host, const EngineSpec& engine) {
  std::string id(kIdentityPrefix);
  id.append(host).append("_").append(engine.port).append("_").append(engine.name);
  return id;
}

std::string advertiseHostFor(const Config& cfg, std::string_view localAddr) {
  std::string_view configured = trim(cfg.mgmtAdvertiseHost);
  if (!configured.empty()) return std::string(configured);
  std::string host = hostFromAddr(localAddr);
  return host.empty() ? "127.0.0.1" : host;
}

std::string scanAdvertiseHost(const Config& cfg, const asio::ip::tcp::socket& conn) {
  if (!trim(cfg.mgmtAdvertiseHost).empty()) return advertiseHostFor(cfg, {});
  return advertiseHostFor(cfg, localText(conn));
}

namespace {
constexpr std::string_view kIDName = "id name ";

bool isIDNameLine(std::string_view line) {
  return line.size() >= kIDName.size() && line.substr(0, kIDName.size()) == kIDName;
}

std::string rewriteWith(std::string_view line, const Config& cfg, const EngineSpec& engine,
                        const std::string& host) {
  std::size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
  std::string_view trimmed = line.substr(0, end), suffix = line.substr(end);
  std::string_view origName = trimmed.substr(kIDName.size());
  std::string out(kIDName);
  out.append(engineIdentity(host, engine)).append(cfg.idNameSeparator);
  out.append(origName).append(suffix);
  return out;
}
}  // namespace

std::string rewriteIDNameLine(std::string_view line, const Config& cfg, const EngineSpec& engine,
                              std::string_view localAddr) {
  if (!cfg.rewriteIDName || !isIDNameLine(line)) return std::string(line);
  return rewriteWith(line, cfg, engine, advertiseHostFor(cfg, localAddr));
}

std::string maybeRewriteIDNameLine(std::string_view line, const Config& cfg,
                                   const EngineSpec& engine, const asio::ip::tcp::socket& conn) {
  if (!cfg.rewriteIDName || !isIDNameLine(line)) return std::string(line);
  return rewriteWith(line, cfg, engine, scanAdvertiseHost(cfg, conn));
}

}  // namespace corvane
