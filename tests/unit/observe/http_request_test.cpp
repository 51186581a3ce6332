// The metrics endpoint's request heads and answers.
#include "observe/http_request.hpp"

#include <gtest/gtest.h>

namespace corvex::observe {
namespace {

// One row of the table below. Method and path are compared only when the state is Complete, so
// rows for the other states leave them empty.
struct HeadCase {
  std::string received;
  HeadState state;
  std::string method = "";
  std::string path = "";
};

TEST(RequestHead, States) {
  // The rows fix several rules: bare LF line ends are accepted, the query is cut from the path,
  // and bytes after the blank line do not matter. A head that has not ended yet is Incomplete, but
  // once kMaxRequestHead bytes have arrived without an end it is TooLarge, and so is a finished
  // head over that size.
  const HeadCase cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", HeadState::Complete, "GET", "/metrics"},
      {"GET /healthz?verbose=1 HTTP/1.0\n\n", HeadState::Complete, "GET", "/healthz"},
      {"POST /metrics HTTP/1.1\r\n\r\nbody", HeadState::Complete, "POST", "/metrics"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", HeadState::Incomplete},
      {"", HeadState::Incomplete},
      {"GET /metrics\r\n\r\n", HeadState::Bad},
      {"GET metrics HTTP/1.1\r\n\r\n", HeadState::Bad},
      {"GET /metrics HTTP/2\r\n\r\n", HeadState::Bad},
      {"G(T /metrics HTTP/1.1\r\n\r\n", HeadState::Bad},
      {"\x16\x03\x01\x02\xfc\x03\x03\r\n\r\n", HeadState::Bad},  // a TLS hello
      {std::string(kMaxRequestHead, 'a'), HeadState::TooLarge},
      {"GET / HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a') + "\r\n\r\n",
       HeadState::TooLarge},
  };
  for (const auto& c : cases) {
    const ParsedHead parsed = parseRequestHead(c.received);
    // Only the first 40 bytes are shown, so a failing oversized row does not flood the output.
    EXPECT_EQ(parsed.state, c.state) << c.received.substr(0, 40);
    if (c.state == HeadState::Complete) {
      EXPECT_EQ(parsed.head.method, c.method);
      EXPECT_EQ(parsed.head.path, c.path);
    }
  }
}

TEST(Route, PathsMethodsAndHealth) {
  std::vector<std::string> down;
  // The health callback captures the list by reference, so filling it later changes the answer
  // without rebuilding the routes. The draining callback is left empty, and route must cope with
  // that.
  const Routes routes{[] { return std::string("m 1\n"); }, [&] { return down; }, {}};
  EXPECT_EQ(route({"GET", "/metrics"}, routes).body, "m 1\n");
  EXPECT_EQ(route({"GET", "/metrics"}, routes).contentType,
            "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(route({"GET", "/healthz"}, routes).status, 200);
  EXPECT_EQ(route({"GET", "/healthz"}, routes).body, "ok\n");
  EXPECT_EQ(route({"GET", "/"}, routes).status, 404);
  // A known path with the wrong method gives 405, while an unknown path gives 404.
  EXPECT_EQ(route({"DELETE", "/metrics"}, routes).status, 405);
  down = {"<a>", "<b>"};
  const Response unhealthy = route({"GET", "/healthz"}, routes);
  EXPECT_EQ(unhealthy.status, 503);
  EXPECT_EQ(unhealthy.body, "not listening:\n<a>\n<b>\n");
  EXPECT_EQ(refusal(HeadState::Bad).status, 400);
  EXPECT_EQ(refusal(HeadState::TooLarge).status, 431);
}

// Balancers check health with HEAD as well as GET, and must see a draining
// instance as down while its relays finish.
TEST(Route, HeadAndDraining) {
  bool draining = false;
  Routes routes{[] { return std::string("m 1\n"); }, [] { return std::vector<std::string>{}; },
                [&] { return draining; }};
  const Response head = route({"HEAD", "/healthz"}, routes);
  EXPECT_EQ(head.status, 200);
  // Content-Length still counts the three bytes of "ok\n" although a HEAD answer ends after the
  // blank line.
  EXPECT_EQ(responseText(head),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 3\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(route({"HEAD", "/metrics"}, routes).headOnly);
  EXPECT_EQ(route({"POST", "/healthz"}, routes).allow, "GET, HEAD");
  draining = true;
  for (const char* method : {"GET", "HEAD"}) {
    const Response answer = route({method, "/healthz"}, routes);
    EXPECT_EQ(answer.status, 503) << method;
    // The body is present in the Response even for HEAD; it is left out only when responseText
    // writes the bytes.
    EXPECT_EQ(answer.body, "draining\n") << method;
  }
  EXPECT_EQ(route({"GET", "/metrics"}, routes).status, 200);  // metrics go on answering
}

TEST(Route, ResponseBytes) {
  Response response;
  response.status = 405;
  response.body = "no\n";
  response.allow = "GET";
  // The Allow line appears because allow is set; the health answer above had none and no such
  // line. headOnly keeps its default here, so the body follows the blank line.
  EXPECT_EQ(responseText(response),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 3\r\nAllow: GET\r\nConnection: close\r\n\r\nno\n");
}

}  // namespace
}  // namespace corvex::observe
