// Micro-benchmarks of the configuration path: decoding and console layout.
#include <benchmark/benchmark.h>

#include <string>

#include "config/json_decode.hpp"
#include "config/json_encode.hpp"
#include "config/model.hpp"
#include "present/json_format.hpp"
#include "present/show_config.hpp"

namespace {

using namespace corvex;

// Every third tunnel is plain, every third TLS on the listen side, every
// third TLS to the backend, so that each kind of member is decoded.
config::Tunnel sampleTunnel(int index) {
  config::Tunnel tunnel;
  tunnel.Listen.Addr = "127.0.0.1";
  // Each index gets its own port, from 20000 upwards, so no two sample tunnels share a listen
  // address.
  tunnel.Listen.Port = 20000 + index;
  tunnel.Connect.Addr = "backend-" + std::to_string(index) + ".example.internal";
  tunnel.Connect.Port = 443;
  tunnel.Connect.Timeout = 10;
  const std::string stem = "/etc/corvex/certs/tunnel-" + std::to_string(index);
  // Of ten tunnels, 1, 4 and 7 take this branch, 2, 5 and 8 the next one, and 0, 3, 6 and 9 stay
  // plain.
  if (index % 3 == 1) {
    tunnel.Listen.Certs = {{stem + ".crt", stem + ".key", "", "", "secret pass phrase"}};
    tunnel.Listen.ClientAuth = "require-and-verify";
    tunnel.Listen.CACerts = {"/etc/corvex/ca/clients.pem"};
    tunnel.Listen.Custom = "min-version=tls1.2;curves=x25519,p256";
  }
  if (index % 3 == 2) {
    tunnel.Connect.ConnectTLS = true;
    tunnel.Connect.ServerName = "backend-" + std::to_string(index) + ".example.internal";
    tunnel.Connect.ServerVerify = "verify";
    tunnel.Connect.CACerts = {"/etc/corvex/ca/backends.pem"};
  }
  return tunnel;
}

std::string configText(int tunnels) {
  config::Config config;
  config.User = "corvex";
  config.Group = "corvex";
  // `Tunnels` is optional and starts out empty; it needs a list before the loop can append to it.
  config.Tunnels.emplace();
  for (int i = 0; i < tunnels; ++i) config.Tunnels->push_back(sampleTunnel(i));
  return config::encodeConfig(config, "    ");
}

void DecodeConfig(benchmark::State& state) {
  // Built outside the timed loop, so that encoding the sample is not measured.
  const std::string text = configText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A fresh object for each pass keeps members of the last one from being reused; creating and
    // destroying it is part of the measured time.
    config::Config decoded;
    const Status failed = config::decodeConfig(text, decoded);
    if (failed) {
      state.SkipWithError(failed->text.c_str());
      // SkipWithError() does not leave the loop by itself.
      break;
    }
    // Makes the result count as used, so the compiler can't drop the work that produced it.
    benchmark::DoNotOptimize(decoded);
  }
  // Lets the report show bytes per second, which can be compared between the two sizes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// Ten and a hundred tunnels: if the time grows much more than tenfold, the cost is not linear in
// the size of the text.
BENCHMARK(DecodeConfig)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void ColorJSON(benchmark::State& state) {
  const std::string text = configText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The string is created inside the loop, so its allocation and release are timed with the
    // layout.
    std::string shown = present::ColorJSON(text, "", present::kDisplayWidth);
    benchmark::DoNotOptimize(shown);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ColorJSON)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
