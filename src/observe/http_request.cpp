// The metrics endpoint's HTTP/1.1: reading a request head and choosing the answer, without I/O.
#include "observe/http_request.hpp"

#include "observe/exposition.hpp"

namespace corvex::observe {

namespace {

// Reads a request head from bytes already received, picks the answer and turns it into bytes to
// send. The caller passes what it has to parseRequestHead while the state is Incomplete; a
// Complete head goes on to route, a Bad or TooLarge one to refusal, and responseText writes the
// Response of either. Only the request line is examined, header fields are not. No state is kept
// between calls: metrics, listener and drain state come from the callbacks in Routes.
bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The end of the head: after the first blank line, CRLF or bare LF.
std::size_t headEnd(std::string_view received) {
  const std::size_t crlf = received.find("\r\n\r\n");
  const std::size_t lf = received.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  // The earlier blank line ends the head, so one in the body cannot move the end. "GET / HTTP/1.1"
  // is 14 bytes, so with CRLF the head ends at 14 + 4 = 18.
  if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf))
    return crlf + 4;
  return lf + 2;
}

// A status newly used in a response needs a case here, or its reason reads "Error".
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

Response plain(int status, std::string body) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

Response health(const Routes& routes) {
  // Asked first, so a drain is reported as such and not as a list of closed listeners. Only
  // `draining` may be empty; calling an empty notListening would throw.
  if (routes.draining && routes.draining()) return plain(503, "draining\n");
  const std::vector<std::string> down = routes.notListening();
  if (down.empty()) return plain(200, "ok\n");
  std::string body = "not listening:\n";
  for (const std::string& name : down) body += name + "\n";
  return plain(503, body);
}

}  // namespace

ParsedHead parseRequestHead(std::string_view received) {
  ParsedHead parsed;
  const std::size_t end = headEnd(received);
  if (end == std::string_view::npos) {
    // With 8192 bytes and no blank line among them, no further byte can make the head fit.
    parsed.state = received.size() >= kMaxRequestHead ? HeadState::TooLarge : HeadState::Incomplete;
    return parsed;
  }
  // Measures the head alone; body bytes received along with it do not count.
  if (end > kMaxRequestHead) {
    parsed.state = HeadState::TooLarge;
    return parsed;
  }
  std::string_view line = received.substr(0, received.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // method SP target SP HTTP/1.x
  const std::size_t firstSpace = line.find(' ');
  const std::size_t lastSpace = line.rfind(' ');
  // Set ahead of the checks, so each early return below refuses the request.
  parsed.state = HeadState::Bad;
  if (firstSpace == std::string_view::npos || firstSpace == 0 || lastSpace == firstSpace) {
    return parsed;
  }
  const std::string_view method = line.substr(0, firstSpace);
  // For "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, so the target is the 12 bytes from
  // 4.
  const std::string_view target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  const std::string_view version = line.substr(lastSpace + 1);
  for (const char c : method) {
    if (!isTokenChar(c)) return parsed;
  }
  // A third space in the line ends up inside the target and is refused here.
  if (target.empty() || target.front() != '/' || target.find(' ') != std::string_view::npos) {
    return parsed;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return parsed;
  parsed.state = HeadState::Complete;
  parsed.head.method = std::string(method);
  parsed.head.path = std::string(target.substr(0, target.find('?')));
  return parsed;
}

Response route(const RequestHead& head, const Routes& routes) {
  // The path is checked before the method, so a POST to an unknown path gets 404, not 405.
  if (head.path != "/metrics" && head.path != "/healthz") return plain(404, "not found\n");
  if (head.method != "GET" && head.method != "HEAD") {
    Response response = plain(405, "method not allowed\n");
    response.allow = "GET, HEAD";
    return response;
  }
  // HEAD builds the full body too, because responseText takes Content-Length from it.
  Response response = head.path == "/healthz" ? health(routes) : plain(200, routes.metrics());
  if (head.path == "/metrics") response.contentType = std::string(kMetricsContentType);
  response.headOnly = head.method == "HEAD";
  return response;
}

Response refusal(HeadState state) {
  if (state == HeadState::TooLarge) return plain(431, "request too large\n");
  return plain(400, "bad request\n");
}

std::string responseText(const Response& response) {
  std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     std::string(reasonPhrase(response.status)) + "\r\n";
  text += "Content-Type: " + response.contentType + "\r\n";
  text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  if (!response.allow.empty()) text += "Allow: " + response.allow + "\r\n";
  text += "Connection: close\r\n\r\n";
  if (!response.headOnly) text += response.body;
  return text;
}

}  // namespace corvex::observe
