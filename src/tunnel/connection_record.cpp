// What one accepted connection leaves behind: its counts, and its line in the connection log.
#include "tunnel/connection_record.hpp"

#include "transport/socket_family.hpp"
#include "tunnel/address.hpp"
#include "tunnel/connection_id.hpp"

namespace corvex::tunnel {

// Counts how one accepted connection fares in its worker's counters and, when the tunnel keeps a
// log, writes the line for its end. The constructor counts the accept; clientIs and routeIs then
// fill in the labels as setup learns them. A refusal, failed dial or failed handshake ends in
// failed, a finished relay in closed. Both set ended_, which stops the destructor from counting
// another end, but neither checks it first, so callers report one end only.
std::string peerText(const asio::ip::tcp::socket& socket) {
  // A socket file's peer has no address and port to read. (asio's
  // native_handle is not const, though it only reads the descriptor.)
  const int fd = const_cast<asio::ip::tcp::socket&>(socket).native_handle();
  if (transport::isUnixSocket(fd)) return transport::unixPeerText(fd);
  std::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  // A client already gone yields an empty text, not an exception.
  if (ec) return {};
  return addressText(peer.address().to_string(), peer.port());
}

// The client's address is looked up only for the log: it costs a system call.
ConnectionRecord::ConnectionRecord(const TunnelState& state, const asio::ip::tcp::socket& client)
    : state_(state) {
  // A version 2 header needs the id even without a log. Logging must stay in this condition: the
  // label accesses guarded only by logging() rely on it.
  if (logging() || state.proxy.send == ProxyVersion::V2) {
    labels_ = std::make_unique<Labels>(
        Labels{logging() ? peerText(client) : std::string(), newConnectionId(), {}});
  }
  counters().accepted.add();
}

const std::string& ConnectionRecord::id() const {
  static const std::string none;
  return labels_ ? labels_->id : none;
}

// Both are written only into log lines.
void ConnectionRecord::clientIs(std::string source) {
  if (logging()) labels_->client = std::move(source);
}

void ConnectionRecord::routeIs(std::string label) {
  if (logging()) labels_->route = std::move(label);
}

void ConnectionRecord::refused(const Error& why) {
  failed(observe::Outcome::Refused, "refused", "", why);
}

ConnectionRecord::~ConnectionRecord() {
  // Reached without an end when, for instance, the client's stream cannot be made after the accept
  // was counted.
  if (!ended_) counters().ended(observe::Outcome::Closed);
}

void ConnectionRecord::dialled(std::chrono::steady_clock::duration took) const {
  counters().dialled(std::chrono::duration_cast<std::chrono::nanoseconds>(took));
}

void ConnectionRecord::dialFailed(const Error& error) {
  failed(observe::Outcome::DialFailed, "dial-failed", "", error);
}

void ConnectionRecord::handshakeFailed(observe::TlsSide side, const Error& error) {
  // The cause is classified from the error's text, so rewording an error can move it to another
  // count.
  counters().handshakeFailed(side, observe::classifyFailure(error.text));
  failed(observe::Outcome::HandshakeFailed, "handshake-failed", observe::tlsSideName(side), error);
}

void ConnectionRecord::failed(observe::Outcome outcome, std::string_view event,
                              std::string_view side, const Error& error) {
  // Set before the logging check, so that tunnels without a log do not count the end twice.
  ended_ = true;
  counters().ended(outcome);
  if (!logging()) return;
  state_.log->write(
      observe::failedLine({observe::Clock::now(), std::string(event), state_.name, labels_->client,
                           std::string(side), error.text, labels_->id, labels_->route}));
}

void ConnectionRecord::closed(const RelayTally& tally, const std::string& backend,
                              const tls::SessionDetails* backendTls) {
  ended_ = true;
  counters().ended(observe::Outcome::Closed);
  if (!logging()) return;
  observe::ClosedEvent event;
  event.time = observe::Clock::now();
  event.id = labels_->id;
  event.route = labels_->route;
  event.tunnel = state_.name;
  event.client = labels_->client;
  event.backend = backend.empty() ? state_.backend.text : backend;
  event.up = tally.up;
  event.down = tally.down;
  // Runs from the record's construction, so handshake and dial time are included; fractions are
  // cut, 2.7 ms giving 2.
  event.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started_)
                         .count();
  event.end = tally.end;
  if (tally.clientTls) event.clientTls = *tally.clientTls;
  if (backendTls != nullptr) event.backendTls = *backendTls;
  state_.log->write(observe::closedLine(event));
}

}  // namespace corvex::tunnel
