// The kinds of connection on the load side's loop: bulk streams, echo
// backends and clients of small exchanges, plain or TLS alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "compare/endpoint.hpp"
#include "compare/harness.hpp"
#include "compare/proxy_line.hpp"

namespace corvex::bench {

/// The size of a request, an answer and a ping.
inline constexpr std::size_t kMessageSize = 64;

/// Bytes that arrived per receiving connection of one bulk phase.
struct Meter {
  std::vector<std::uint64_t> bytes;
  int corrupted = 0;
  std::size_t addSlot() {
    bytes.push_back(0);
    return bytes.size() - 1;
  }
};

/// A connection on the loop. The base sets it up (connect, the PROXY line
/// of a run that has them, TLS handshake); step() does its work once it is
/// ready and arms the events it waits for.
class Conn {
 public:
  Conn(LoadHarness& harness, int fd, const TlsContext* tls, bool client)
      : harness_(harness),
        endpoint_(fd, tls),
        connected_(!client),
        client_(client),
        lineDue_(harness.proxyLines()) {}
  virtual ~Conn() = default;

  int fd() const { return endpoint_.fd(); }
  bool client() const { return client_; }
  bool finished() const { return finished_; }
  std::uint32_t armed() const { return armed_; }
  void setArmed(std::uint32_t events) { armed_ = events; }

  void onEvent(std::uint32_t events);
  /// Ends the connection without counting anything.
  void close() { finished_ = true; }

 protected:
  virtual void step() = 0;
  /// Counts a failure where the phase keeps its figures, then ends.
  virtual void fail() { finished_ = true; }
  /// The common fate of a read or write that did not move bytes: wait for
  /// what it needs, or end.
  void waitOrFail(Io status);

  LoadHarness& harness_;
  Endpoint endpoint_;

 private:
  /// A client sends its line, a backend takes the proxy's.
  Io passProxyLine();

  bool connected_;
  bool client_;
  bool lineDue_;
  std::string lineOut_;
  std::size_t lineSent_ = 0;
  ProxyLineReader lineIn_;
  bool finished_ = false;
  std::uint32_t armed_ = 0;
};

/// Receives the pattern, checks it and counts it in a meter slot.
class PatternReceiver {
 public:
  explicit PatternReceiver(std::shared_ptr<Meter> meter)
      : meter_(std::move(meter)), slot_(meter_ ? meter_->addSlot() : 0) {}
  /// False when the bytes are not the pattern's.
  bool take(std::span<const char> bytes);

 private:
  std::shared_ptr<Meter> meter_;
  std::size_t slot_;
  std::uint64_t position_ = 0;
};

/// Either end of a bulk stream: the sender writes the pattern until it
/// must wait, the receiver reads and checks it. Each does a bounded amount
/// per event, so that every stream on the loop gets its turn.
class StreamConn : public Conn {
 public:
  StreamConn(LoadHarness& harness, int fd, const TlsContext* tls, bool client, bool sending,
             std::shared_ptr<Meter> meter)
      : Conn(harness, fd, tls, client), sending_(sending), receiver_(std::move(meter)) {}

 protected:
  void step() override;

 private:
  bool sending_;
  std::uint64_t sent_ = 0;
  PatternReceiver receiver_;
};

/// An echo backend connection: sends back what comes, holding what the
/// peer has not taken yet (and reading nothing more until it has).
class EchoConn : public Conn {
 public:
  EchoConn(LoadHarness& harness, int fd, const TlsContext* tls) : Conn(harness, fd, tls, false) {}

 protected:
  void step() override;

 private:
  std::string pending_;
};

/// The figures a phase of small exchanges collects.
struct ExchangeTally {
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  int held = 0;                      // idle connections still open
  std::vector<std::int64_t> micros;  // round trips, for the latency phase
};

/// A client that sends a message of `size` bytes and reads the echo, and
/// then: closes (a new connection), sends the next one (latency), or stays
/// silent (idle). `onDone` starts whatever follows.
class ExchangeConn : public Conn {
 public:
  enum class After { Close, Repeat, Hold };
  ExchangeConn(LoadHarness& harness, int fd, After after, std::size_t size, ExchangeTally& tally,
               std::function<void()> onDone);

 protected:
  void step() override;
  void fail() override;

 private:
  void answered();

  After after_;
  std::string request_;
  ExchangeTally& tally_;
  std::function<void()> onDone_;
  std::size_t sent_ = 0;
  std::size_t received_ = 0;
  bool held_ = false;
  Clock::time_point startedAt_;
};

/// A backend connection, counted while it lives so that a phase can wait
/// for the backends to see its clients go.
template <class Base>
class BackendConn : public Base {
 public:
  template <class... Args>
  explicit BackendConn(LoadHarness& harness, Args&&... args)
      : Base(harness, std::forward<Args>(args)...) {
    harness.backendOpened(1);
  }
  ~BackendConn() override { this->harness_.backendOpened(-1); }
};

}  // namespace corvex::bench
