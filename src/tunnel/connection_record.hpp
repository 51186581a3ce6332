// What one accepted connection leaves behind: its counts, and its line in the connection log.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "observe/log_line.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/tunnel_state.hpp"

namespace corvex::tunnel {

/// Counts one accepted connection from its accept to its end, which is
/// exactly one of: closed after a relay, a failed dial, a failed handshake.
/// Each end writes its log line when the tunnel keeps a log. A record
/// destroyed without an end counts as closed and writes no line.
class ConnectionRecord {
 public:
  ConnectionRecord(const TunnelState& state, const asio::ip::tcp::socket& client);
  ~ConnectionRecord();
  ConnectionRecord(const ConnectionRecord&) = delete;
  ConnectionRecord& operator=(const ConnectionRecord&) = delete;

  /// The counts of the worker that serves the connection.
  observe::WorkerCounters& counters() const { return state_.metrics->mine(); }
  /// True when lines are written, so details worth a line are worth finding.
  bool logging() const { return state_.log != nullptr; }

  /// The id that joins the log line to the backend's log (empty when neither
  /// a log nor a PROXY header needs it).
  const std::string& id() const;
  /// From here on the client is the one a balancer's PROXY header named.
  void clientIs(std::string source);
  /// The connection goes the way of the route named `label`.
  void routeIs(std::string label);

  /// The client was refused before any dial, e.g. for a missing PROXY header.
  void refused(const Error& why);
  void dialled(std::chrono::steady_clock::duration took) const;
  void dialFailed(const Error& error);
  void handshakeFailed(observe::TlsSide side, const Error& error);
  /// `backend` is the backend's address text as dialled.
  void closed(const RelayTally& tally, const std::string& backend,
              const tls::SessionDetails* backendTls);

 private:
  void failed(observe::Outcome outcome, std::string_view event, std::string_view side,
              const Error& error);

  // The texts only a log line or a PROXY header asks for. On the heap, and
  // only then: a record lives as long as its connection, idle ones
  // included, and most tunnels keep no log.
  struct Labels {
    std::string client;
    std::string id;
    std::string route;
  };

  const TunnelState& state_;
  std::unique_ptr<Labels> labels_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  bool ended_ = false;
};

/// The address text of a socket's peer, "" when it is unknown; a socket
/// file's peer reads "unix:<path>", or "unix" when it has no path.
std::string peerText(const asio::ip::tcp::socket& socket);

}  // namespace corvex::tunnel
