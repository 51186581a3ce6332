// Every shipped example configuration is read, shown and started by the built binary.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/certs.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace corvex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kExamples = fs::path(CORVEX_SOURCE_DIR) / "examples";

// The top-level files are configurations; folders hold their included pieces.
std::vector<std::string> exampleNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kExamples)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An example as the test runs it: every port replaced by a free one, listeners
// on the loopback address only. Returns the listen ports it chose.
std::vector<int> localise(const fs::path& file) {
  const std::string text =
      std::regex_replace(readFile(file.string()), std::regex(R"("address": "0\.0\.0\.0")"),
                         R"("address": "127.0.0.1")");
  const std::regex portMember(R"("port": [0-9]+)");
  std::vector<int> listenPorts;
  std::string result;
  std::size_t copied = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), portMember), end; it != end; ++it) {
    const std::size_t at = it->position();
    const int chosen = freePort();
    // A port belongs to the side whose key came last before it.
    const std::size_t listen = text.rfind("\"listen\"", at);
    const std::size_t connect = text.rfind("\"connect\"", at);
    if (listen != std::string::npos && (connect == std::string::npos || listen > connect)) {
      listenPorts.push_back(chosen);
    }
    result += text.substr(copied, at - copied) + "\"port\": " + std::to_string(chosen);
    copied = at + it->length();
  }
  writeFile(file.string(), result + text.substr(copied));
  return listenPorts;
}

// The certificate and key files the examples name, made for this run.
void writeCertificates(const fs::path& tls) {
  fs::create_directories(tls);
  CertFactory factory;
  const CertFiles ca = factory.makeCa("ca");
  const CertFiles server = factory.makeSigned(ca, "server", "localhost", {"DNS:localhost"});
  const CertFiles client = factory.makeSigned(ca, "client", "client", {"DNS:client"});
  const CertFiles backend = factory.makeSelfSigned("backend", "localhost", {"DNS:localhost"});
  const CertFiles pin = factory.makeSelfSigned("pin", "client", {"DNS:client"});
  const auto copy = [&](const std::string& from, const std::string& name) {
    fs::copy_file(from, tls / name, fs::copy_options::overwrite_existing);
  };
  copy(server.certPath, "server.crt");
  copy(server.keyPath, "server.key");
  copy(client.certPath, "client.crt");
  copy(client.keyPath, "client.key");
  copy(ca.certPath, "backend-ca.crt");
  copy(ca.certPath, "clients-ca.crt");
  copy(backend.certPath, "backend.crt");
  copy(pin.certPath, "client-pins.crt");
}

// True once something listens on 127.0.0.1:port, seen by failing to bind it,
// so that no client connects and no backend is dialled. Waits at most 10 s.
bool listensOn(int port) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken =
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno == EADDRINUSE;
    ::close(fd);
    if (taken) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Each example runs from a copy of the examples folder; the pieces an example
// includes live in the folder named after it.
class Example : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    fs::copy(kExamples, dir_.path(), fs::copy_options::recursive);
    const fs::path config = fs::path(dir_.path()) / GetParam();
    const fs::path pieces = fs::path(dir_.path()) / config.stem();
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
      const std::vector<int> ports = localise(entry.path());
      if (entry.path() == config || entry.path().parent_path() == pieces) {
        listenPorts_.insert(listenPorts_.end(), ports.begin(), ports.end());
      }
    }
    writeCertificates(fs::path(dir_.path()) / "tls");
    config_ = config.string();
  }

  TempDir dir_;
  std::string config_;
  std::vector<int> listenPorts_;
};

TEST_P(Example, IsReadAndShown) {
  const RunResult shown = runCorvex({"--showcfg", "--mono", "--config", config_});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("Configuration file: " + config_ + "\n{\n"), std::string::npos)
      << shown.out;
  EXPECT_EQ(shown.err, "");
}

// Starting checks what the display does not: the certificate files, the
// client-certificate policies, the TLS settings, and that every tunnel listens.
TEST_P(Example, StartsEveryTunnelWithoutWarnings) {
  Process corvex({corvexBinary(), "--foreground", "--mono", "--config", config_});
  ASSERT_TRUE(corvex.waitForErr("SUCCESS: Start successfully.\n", 10s)) << corvex.err();
  for (const int port : listenPorts_) {
    EXPECT_TRUE(listensOn(port)) << "nothing listens on port " << port << "\n" << corvex.err();
  }
  corvex.signal(SIGTERM);
  EXPECT_EQ(corvex.wait(10s), 0);
  EXPECT_EQ(corvex.err(), "SUCCESS: Start successfully.\n");
}

INSTANTIATE_TEST_SUITE_P(Shipped, Example, ::testing::ValuesIn(exampleNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = fs::path(info.param).stem().string();
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace corvex::test
