// Fuzzes the line reader against a naive reference splitter. The input chooses the reader's
// first buffer size, its limit (small ones, or with a second byte of 0x80 the real 1 MiB of
// client and engine lines) and the limit of the first line, a seed for the sizes of the
// chunks the stream hands out, and the bytes of the stream (in the 1 MiB mode a NUL byte
// followed by N stands for N x 16 KiB of 'x', so that lines reach the limit). The reader must
// give the same lines (line feed and carriage returns kept) and the same end as splitting the
// whole text at once, whatever the chunks, while its buffer grows and compacts; the bytes
// behind each line stay buffered.
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "io/line_reader.h"

namespace {

using corvane::Error;
using corvane::LineRead;

// Hands out the text in chunks of pseudo-random sizes, then the end of input.
class ChunkStream {
 public:
  // Chunks of up to `small` bytes mostly, sometimes whole runs of the text.
  ChunkStream(asio::io_context& io, std::string_view text, std::uint32_t seed, std::size_t small)
      : io_(io), text_(text), rng_(seed | 1), small_(small) {}

  std::size_t delivered() const { return pos_; }

  template <typename Token>
  auto async_read_some(asio::mutable_buffer b, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this, b](auto handler) {
          std::size_t n = std::min({b.size(), text_.size() - pos_, nextChunk()});
          std::memcpy(b.data(), text_.data() + pos_, n);
          pos_ += n;
          std::error_code ec = n == 0 ? std::error_code(asio::error::eof) : std::error_code();
          asio::post(io_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token);
  }

 private:
  std::size_t nextChunk() {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 17;
    rng_ ^= rng_ << 5;
    return (rng_ & 7) == 0 ? (rng_ >> 8) % 300000 + 1 : (rng_ >> 8) % small_ + 1;
  }

  asio::io_context& io_;
  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t rng_;
  std::size_t small_;
};

struct Piece {
  std::string line;
  std::string err;  // empty: none
  bool operator==(const Piece&) const = default;
};

// The rule, read literally: every line with its line feed, each within its limit (the
// first line's own, then the reader's); a longer line ends the reading with "line longer
// than LIMIT-1 bytes"; what follows the last line feed comes with the end of input, unless it
// already reaches the limit without a line feed.
std::vector<Piece> referenceSplit(std::string_view text, std::size_t firstLimit,
                                  std::size_t limit) {
  std::vector<Piece> out;
  auto tooLong = [](std::size_t l) { return "line longer than " + std::to_string(l - 1) + " bytes"; };
  std::size_t start = 0;
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string_view::npos; start = lf + 1) {
    std::size_t l = out.empty() ? firstLimit : limit;
    if (lf + 1 - start > l) {
      out.push_back({"", tooLong(l)});
      return out;
    }
    out.push_back({std::string(text.substr(start, lf + 1 - start)), ""});
  }
  std::size_t l = out.empty() ? firstLimit : limit;
  if (text.size() - start >= l) {
    out.push_back({"", tooLong(l)});
  } else {
    out.push_back({std::string(text.substr(start)), "EOF"});
  }
  return out;
}

// Reads every line through a LineReader over `stream`, checking what holds after each read.
asio::awaitable<void> readAll(ChunkStream& stream, std::size_t initial, std::size_t limit,
                              std::size_t firstLimit, std::uint32_t seed, std::size_t textSize,
                              std::vector<Piece>& got) {
  corvane::LineReader<ChunkStream> reader(stream, initial, limit, "fuzz");
  std::size_t taken = 0;
  for (std::size_t n = 0;; ++n) {
    LineRead r;
    // After the first line, a line already buffered whole may be taken without a read.
    std::optional<LineRead> whole;
    if (n > 0 && (seed >> (n % 16)) & 1) whole = reader.tryTakeLine();
    if (whole) {
      r = *whole;
      FUZZ_CHECK(!r.err && !r.line.empty() && r.line.back() == '\n');
    } else if (n == 0) {
      r = co_await reader.readLine(firstLimit);
    } else {
      r = co_await reader.readLine();
    }
    got.push_back({std::string(r.line), r.err ? r.err.message() : ""});
    FUZZ_CHECK(reader.capacity() <= std::max(initial, limit));
    if (r.err) break;
    // The bytes behind the line stay buffered for the next read.
    taken += r.line.size();
    FUZZ_CHECK(reader.buffered() == stream.delivered() - taken);
    FUZZ_CHECK(got.size() <= textSize + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  // The real limit is costly to reach (megabytes a run): a mode of its own, not the usual one.
  const bool big = data[1] == 0x80;
  const std::size_t initial = big ? std::size_t{64} << (data[0] % 11) : 1 + data[0] % 16;
  const std::size_t limit = big ? std::size_t{1} << 20 : 2 + data[1] % 96;
  // The first line may be held to a smaller limit than the rest (an AUTH line).
  const std::size_t firstLimit =
      data[2] & 0x80 ? limit : std::min<std::size_t>(limit, 2 + (big ? (data[2] << 12) : data[2]));
  const std::uint32_t seed = static_cast<std::uint32_t>(data[3]) << 8 | data[4];
  std::string text;
  // At most a few lines of the limit's size, so that every input runs in milliseconds.
  for (std::size_t i = 5; i < size && text.size() < (3u << 19); ++i) {
    if (big && data[i] == 0 && i + 1 < size) {
      text.append(static_cast<std::size_t>(data[++i]) * 16384, 'x');
    } else {
      text.push_back(static_cast<char>(data[i]));
    }
  }

  asio::io_context io;
  ChunkStream stream(io, text, seed, big ? 40000 : 37);
  std::vector<Piece> got;
  asio::co_spawn(io, readAll(stream, initial, limit, firstLimit, seed, text.size(), got),
                 asio::detached);
  io.run();
  FUZZ_CHECK(got == referenceSplit(text, firstLimit, limit));
  return 0;
}
