// Ticket key reload: one running tunnel's key file read again and its keys
// swapped, for the tickets issued and accepted from then on.
#include "tunnel/ticket_key_reload.hpp"

#include "tls/ticket_key_load.hpp"

namespace corvex::tunnel {

std::optional<Status> reloadTicketKeys(TunnelState& state) {
  const std::string* path = tls::ticketKeyFile(state.tunnel.Listen);
  if (!state.ticketKeys || path == nullptr) return std::nullopt;
  Result<std::vector<config::TicketKey>> keys = tls::readTicketKeyFile(*path);
  if (!keys) return Status(keys.error());
  state.ticketKeys->replace(std::move(*keys));
  return Status();
}

}  // namespace corvex::tunnel
