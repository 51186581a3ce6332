// Host names and literals of address texts turned into TCP endpoints.
#include "tunnel/endpoints.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>

#include "transport/stream_io.hpp"

namespace corvex::tunnel {

using transport::useTuple;

namespace {

using asio::ip::tcp;

Error lookupError(const std::string& host, const std::error_code& ec) {
  return Error{"lookup " + host + ": " + ec.message(), ec.value()};
}

// Keeps the resolver's order, which listenEndpoint relies on when it falls back to the first
// entry.
Endpoints toEndpoints(const tcp::resolver::results_type& results) {
  Endpoints endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

}  // namespace

std::optional<asio::ip::address> parseLiteral(const std::string& host) {
  std::error_code ec;
  // The error_code overload does not throw, so a host name is an ordinary outcome here: an empty
  // optional tells the caller that a look-up is needed.
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address;
}

std::optional<Endpoints> fixedEndpoints(const HostPort& target) {
  if (target.host.empty()) {
    return Endpoints{{asio::ip::address_v4::loopback(), target.port},
                     {asio::ip::address_v6::loopback(), target.port}};
  }
  if (const auto literal = parseLiteral(target.host)) return Endpoints{{*literal, target.port}};
  return std::nullopt;
}

asio::awaitable<Result<Endpoints>> resolveEndpoints(const HostPort& target) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // The port goes in as decimal text, and numeric_service keeps the resolver from looking it up as
  // a service name. `target` is borrowed across the wait, so it must outlive this coroutine.
  auto [ec, results] = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                       tcp::resolver::numeric_service, useTuple);
  if (ec) co_return lookupError(target.host, ec);
  co_return toEndpoints(results);
}

Result<tcp::endpoint> listenEndpoint(const asio::any_io_executor& executor,
                                     const HostPort& target) {
  // This is the IPv6 wildcard [::]; openListener clears v6_only on it to take IPv4 clients too,
  // and retries with IPv4 on EAFNOSUPPORT.
  if (target.host.empty()) return tcp::endpoint(tcp::v6(), target.port);
  if (const auto literal = parseLiteral(target.host)) return tcp::endpoint(*literal, target.port);
  tcp::resolver resolver(executor);
  std::error_code ec;
  // This look-up is synchronous: it blocks the calling thread until the resolver answers.
  const auto results = resolver.resolve(target.host, std::to_string(target.port),
                                        tcp::resolver::numeric_service, ec);
  if (ec) return lookupError(target.host, ec);
  const Endpoints endpoints = toEndpoints(results);
  // Guards the front() below, which needs at least one entry.
  if (endpoints.empty()) return lookupError(target.host, asio::error::host_not_found);
  const auto v4 = std::find_if(endpoints.begin(), endpoints.end(),
                               [](const tcp::endpoint& e) { return e.address().is_v4(); });
  return v4 != endpoints.end() ? *v4 : endpoints.front();
}

}  // namespace corvex::tunnel
