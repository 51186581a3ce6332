// Host names and literals of address texts turned into TCP endpoints.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <vector>

#include "core/error.hpp"
#include "tunnel/address.hpp"

namespace corvex::tunnel {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

/// The endpoints to dial when they are known without a look-up: a literal as
/// it is, an empty host as the loopback addresses; nothing for a name.
std::optional<Endpoints> fixedEndpoints(const HostPort& target);

/// The endpoints of a host name, in the order the resolver lists them.
asio::awaitable<Result<Endpoints>> resolveEndpoints(const HostPort& target);

/// The endpoint to listen on: an empty host means every local address (both
/// IP versions where the system has IPv6), a name its first IPv4 address,
/// else its first address.
Result<asio::ip::tcp::endpoint> listenEndpoint(const asio::any_io_executor& executor,
                                               const HostPort& target);

/// An IP address literal (an IPv6 zone allowed); nothing for anything else.
std::optional<asio::ip::address> parseLiteral(const std::string& host);

}  // namespace corvex::tunnel
