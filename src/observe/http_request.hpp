// The metrics endpoint's HTTP/1.1: reading a request head and choosing the answer, without I/O.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::observe {

/// The largest request head the endpoint reads.
inline constexpr std::size_t kMaxRequestHead = 8 * 1024;

struct RequestHead {
  std::string method;
  std::string path;  // the target without its query
};

enum class HeadState { Incomplete, Complete, Bad, TooLarge };

struct ParsedHead {
  HeadState state = HeadState::Incomplete;
  RequestHead head;
};

/// Reads the request line of `received` once the blank line that ends the
/// head is there. Bytes after it (a body) are ignored.
ParsedHead parseRequestHead(std::string_view received);

struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::string allow;      // the Allow header of a 405
  bool headOnly = false;  // a HEAD request: the head of the GET answer, no body
};

/// What the endpoint serves.
struct Routes {
  std::function<std::string()> metrics;
  /// The tunnels that are not listening; none means healthy.
  std::function<std::vector<std::string>()> notListening;
  /// True once a drain has begun; may be empty (never draining).
  std::function<bool()> draining;
};

/// GET or HEAD of /metrics and /healthz; 404 for other paths, 405 for other
/// methods. /healthz answers 503 while draining or while a tunnel does not
/// listen, so that balancers take the instance out before it stops.
Response route(const RequestHead& head, const Routes& routes);
/// A 400 or 431 answer to a request that cannot be served.
Response refusal(HeadState state);

/// The response as bytes on the wire; the connection closes after it.
std::string responseText(const Response& response);

}  // namespace corvex::observe
