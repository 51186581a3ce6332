#include "tunnel/reload_plan.hpp"

#include <gtest/gtest.h>

namespace corvex::tunnel {
namespace {

using Step = TunnelStep;

// A tunnel written as "listen>backend": a listen text starting with "/" is
// a socket file, anything else a port on 127.0.0.1.
config::Tunnel tunnel(const std::string& text) {
  const std::size_t arrow = text.find('>');
  const std::string listen = text.substr(0, arrow);
  config::Tunnel t;
  if (listen.front() == '/') {
    t.Listen.Unix = listen;
  } else {
    t.Listen.Addr = "127.0.0.1";
    t.Listen.Port = std::stoi(listen);
  }
  t.Connect.Addr = "127.0.0.1";
  t.Connect.Port = std::stoi(text.substr(arrow + 1));
  return t;
}

config::Config configOf(const std::vector<std::string>& tunnels) {
  config::Config config;
  config.Tunnels.emplace();
  for (const std::string& text : tunnels) config.Tunnels->push_back(tunnel(text));
  return config;
}

TEST(ReloadPlan, TunnelsAreMatchedByTheirListener) {
  struct Case {
    const char* what;
    std::vector<std::string> running;
    std::vector<std::string> wanted;
    std::vector<bool> usable;
    std::vector<PlannedTunnel> plan;
  };
  const std::vector<Case> cases = {
      {"unchanged", {"1>9", "2>9"}, {"1>9", "2>9"}, {}, {{Step::Keep, 0, 0}, {Step::Keep, 1, 1}}},
      {"new backend on the same listener", {"1>9"}, {"1>8"}, {}, {{Step::Swap, 0, 0}}},
      {"moved in the list",
       {"1>9", "2>9"},
       {"2>9", "1>9"},
       {},
       {{Step::Keep, 1, 0}, {Step::Keep, 0, 1}}},
      {"added and removed",
       {"1>9", "2>9"},
       {"2>9", "3>9"},
       {},
       {{Step::Keep, 1, 0}, {Step::Open, std::nullopt, 1}, {Step::Drain, 0, std::nullopt}}},
      {"a new port is a new listener",
       {"1>9"},
       {"4>9"},
       {},
       {{Step::Open, std::nullopt, 0}, {Step::Drain, 0, std::nullopt}}},
      {"socket files by path",
       {"/a>9", "/b>9"},
       {"/b>8", "1>9"},
       {},
       {{Step::Swap, 1, 0}, {Step::Open, std::nullopt, 1}, {Step::Drain, 0, std::nullopt}}},
      {"the same listener twice pairs in order",
       {"1>9", "1>8"},
       {"1>8", "1>8"},
       {},
       {{Step::Swap, 0, 0}, {Step::Keep, 1, 1}}},
      {"unusable tunnels",
       {"1>9", "2>9"},
       {"1>8", "2>9", "3>9"},
       {false, false, false},
       {{Step::Hold, 0, 0}, {Step::Hold, 1, 1}, {Step::Skip, std::nullopt, 2}}},
      {"everything removed", {"1>9"}, {}, {}, {{Step::Drain, 0, std::nullopt}}},
      {"from nothing", {}, {"1>9"}, {}, {{Step::Open, std::nullopt, 0}}},
  };
  for (const Case& c : cases) {
    const ReloadPlan plan = planReload(configOf(c.running), configOf(c.wanted), c.usable);
    EXPECT_EQ(plan.tunnels, c.plan) << c.what;
    EXPECT_FALSE(plan.logChanged || plan.metricsChanged || plan.accountChanged) << c.what;
  }
}

TEST(ReloadPlan, TopLevelChangesAreFound) {
  config::Config running = configOf({"1>9"});
  running.User = "corvex";
  running.Log = "/var/log/corvex.log";
  running.Metrics = "127.0.0.1:9100";
  struct Case {
    const char* what;
    void (*change)(config::Config&);
    bool log, metrics, account;
  };
  const Case cases[] = {
      {"log path", [](config::Config& c) { c.Log = "/var/log/other.log"; }, true, false, false},
      {"log removed", [](config::Config& c) { c.Log.reset(); }, true, false, false},
      {"metrics address", [](config::Config& c) { c.Metrics = ":9101"; }, false, true, false},
      {"user", [](config::Config& c) { c.User = "root"; }, false, false, true},
      {"group", [](config::Config& c) { c.Group = "adm"; }, false, false, true},
      {"drain time only", [](config::Config& c) { c.DrainTimeout = 5; }, false, false, false},
  };
  for (const Case& c : cases) {
    config::Config wanted = running;
    c.change(wanted);
    const ReloadPlan plan = planReload(running, wanted);
    EXPECT_EQ(plan.logChanged, c.log) << c.what;
    EXPECT_EQ(plan.metricsChanged, c.metrics) << c.what;
    EXPECT_EQ(plan.accountChanged, c.account) << c.what;
    EXPECT_EQ(plan.tunnels, (std::vector<PlannedTunnel>{{Step::Keep, 0, 0}})) << c.what;
  }
}

}  // namespace
}  // namespace corvex::tunnel
