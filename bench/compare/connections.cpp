// The kinds of connection on the load side's loop.
#include "compare/connections.hpp"

#include <sys/epoll.h>

#include <string_view>

#include "load/pattern.hpp"
#include "load/sockets.hpp"

namespace corvex::bench {

namespace {

// Reads or writes one event may do before the loop turns to the others.
constexpr int kOpsPerEvent = 4;
// Round trips past the cap are still counted as completed but no longer timed. At 8 bytes each the
// samples of one tally stay within about 8 MB.
constexpr std::size_t kMaxSamples = 1'000'000;

// One buffer serves every connection: the loop runs one at a time.
std::vector<char>& scratchBuffer() {
  // The contents last only until the next read on any connection, so what must outlive a step has
  // to be copied, as EchoConn does.
  static std::vector<char> buffer(kChunk);
  return buffer;
}

const Pattern& pattern() {
  static const Pattern instance;
  return instance;
}

}  // namespace

// Takes a connection through its stages: connect, PROXY line, TLS handshake, work. A stage that
// must wait arms its event and returns, and the next event resumes there; one that completes falls
// through to the next.
void Conn::onEvent(std::uint32_t events) {
  if (finished_) return;
  if (!connected_) {
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
    if (connectError(fd()) != 0) return fail();
    connected_ = true;
  }
  // The line travels in the clear ahead of the TLS bytes, so it must be through before the
  // handshake starts.
  if (lineDue_) {
    const Io status = passProxyLine();
    if (status != Io::Done) return waitOrFail(status);
    lineDue_ = false;
  }
  if (!endpoint_.ready()) {
    const Io status = endpoint_.handshake();
    if (status != Io::Done) return waitOrFail(status);
  }
  step();
}

Io Conn::passProxyLine() {
  if (!client_) return takeProxyLine(fd(), lineIn_);
  // The line is built once; after a partial send, lineSent_ tells where to go on.
  if (lineOut_.empty()) {
    auto line = proxyLineFor(fd());
    if (!line) return Io::Failed;
    lineOut_ = std::move(*line);
  }
  return sendProxyLine(fd(), lineOut_, lineSent_);
}

void Conn::waitOrFail(Io status) {
  if (status == Io::WantRead || status == Io::WantWrite) {
    harness_.arm(*this, eventsFor(status));
  } else {
    fail();
  }
}

// Compares the bytes with the pattern at the stream's own offset, so lost, repeated or reordered
// data shows as well as altered data. Without a meter it still checks but counts nothing.
bool PatternReceiver::take(std::span<const char> bytes) {
  if (!pattern().matches(position_, bytes)) {
    if (meter_) ++meter_->corrupted;
    return false;
  }
  position_ += bytes.size();
  if (meter_) meter_->bytes[slot_] += bytes.size();
  return true;
}

void StreamConn::step() {
  for (int op = 0; op < kOpsPerEvent; ++op) {
    const IoResult result =
        sending_ ? endpoint_.write(pattern().at(sent_, kChunk)) : endpoint_.read(scratchBuffer());
    if (result.status != Io::Done) return waitOrFail(result.status);
    if (sending_) {
      sent_ += result.bytes;
    } else if (!receiver_.take({scratchBuffer().data(), result.bytes})) {
      return fail();
    }
  }
  harness_.arm(*this, sending_ ? EPOLLOUT : EPOLLIN);
}

// Alternates between reading a chunk and writing it back. Reading only once pending_ is empty
// limits what is held to one chunk per connection.
void EchoConn::step() {
  for (int op = 0; op < kOpsPerEvent; ++op) {
    if (!pending_.empty()) {
      const IoResult result = endpoint_.write(pending_);
      if (result.status != Io::Done) return waitOrFail(result.status);
      pending_.erase(0, result.bytes);
      continue;
    }
    const IoResult result = endpoint_.read(scratchBuffer());
    if (result.status != Io::Done) return waitOrFail(result.status);
    pending_.assign(scratchBuffer().data(), result.bytes);
  }
  harness_.arm(*this, pending_.empty() ? EPOLLIN : EPOLLOUT);
}

ExchangeConn::ExchangeConn(LoadHarness& harness, int fd, After after, std::size_t size,
                           ExchangeTally& tally, std::function<void()> onDone)
    : Conn(harness, fd, harness.clientTls(), true),
      after_(after),
      request_(size, 'm'),
      tally_(tally),
      onDone_(std::move(onDone)) {}

// Sends the request, then compares the echo piece by piece; both may take several events.
void ExchangeConn::step() {
  if (held_) {
    // A held connection reads only to learn that it was ended.
    const IoResult result = endpoint_.read(scratchBuffer());
    if (result.status != Io::WantRead) fail();
    return;
  }
  if (sent_ < request_.size()) {
    if (sent_ == 0) startedAt_ = Clock::now();
    const IoResult result = endpoint_.write(std::string_view(request_).substr(sent_));
    if (result.status != Io::Done) return waitOrFail(result.status);
    sent_ += result.bytes;
    if (sent_ < request_.size()) return void(harness_.arm(*this, EPOLLOUT));
  }
  const IoResult result = endpoint_.read(scratchBuffer());
  if (result.status != Io::Done) return waitOrFail(result.status);
  // substr() clips at the end of the request, so surplus bytes fail too: with 40 of 64 received, a
  // read of 30 is compared with the 24 left.
  if (std::string_view(scratchBuffer().data(), result.bytes) !=
      std::string_view(request_).substr(received_, result.bytes)) {
    return fail();
  }
  received_ += result.bytes;
  if (received_ < request_.size()) return void(harness_.arm(*this, EPOLLIN));
  answered();
}

// A held connection has already had its onDone_ in answered(), so losing it only lowers the count.
void ExchangeConn::fail() {
  if (finished()) return;
  close();
  if (held_) {
    --tally_.held;  // the proxy dropped an idle connection
    return;
  }
  ++tally_.failed;
  if (onDone_) onDone_();
}

// Close and Hold go on to onDone_; Repeat returns early because the same connection sends again.
void ExchangeConn::answered() {
  ++tally_.completed;
  if (after_ == After::Repeat && tally_.micros.size() < kMaxSamples) {
    tally_.micros.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - startedAt_).count());
  }
  switch (after_) {
    case After::Close:
      close();
      break;
    case After::Hold:
      held_ = true;
      ++tally_.held;
      harness_.arm(*this, EPOLLIN);
      break;
    case After::Repeat:
      sent_ = received_ = 0;
      harness_.arm(*this, EPOLLOUT);
      return;
  }
  if (onDone_) onDone_();
}

}  // namespace corvex::bench
