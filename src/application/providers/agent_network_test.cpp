// The agent binary booted against the mocked NetworkManager and ModemManager on the private bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "peers/mm_mock.h"
#include "peers/nm_mock.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(AgentNetwork, ProvidersStartTheSupervisorTicksAndShutdownStopsEveryTask) {
  corvane::testing::NmMock nm;
  corvane::testing::MmMock mm;
  nm.AddDevice("eth0", 1, 100);
  nm.AddDevice("wlan0", 2);
  mm.AddModem({{"State", sdbus::Variant(std::int32_t{8})}});
  nm.AddDevice("cdc-wdm0", 8, 30);

  corvane::testing::TempDir home;
  corvane::testing::TempDir work;
  corvane::testing::ProcessOptions o;
  o.argv = {CORVANE_AGENT_BINARY, "--log-level", "debug"};
  o.env = {{"HOME", home.Path()},
           {"PATH", "/usr/bin:/bin"},
           {"CORVANE_API_HOST", "127.0.0.1"},
           {"HTTP_PORT", "18081"},
           {"XDG_CONFIG_DIRS", home.Path() + "/etc/xdg"},
           {"XDG_RUNTIME_DIR", home.Path() + "/run"},
           {"DBUS_SYSTEM_BUS_ADDRESS", std::getenv("DBUS_SYSTEM_BUS_ADDRESS")},
           {"CORVANE_HOTSPOT_PASSPHRASE", "417305926"}};
  o.cwd = work.Path();
  corvane::testing::Process agent(o);
  ASSERT_TRUE(agent.WaitForOutput("Application is now running", 30s)) << agent.Out() << agent.Err();
  EXPECT_TRUE(agent.WaitForOutput("Linux ModemManager services initialized (functional)", 10s))
      << agent.Out();
  // The first check brings up the secured set-up hotspot; the boot attempt connects the modem.
  ASSERT_TRUE(corvane::testing::WaitUntil([&] { return nm.Calls("AddConnection").size() == 1; }, 30s))
      << agent.Out();
  EXPECT_EQ(nm.Calls("AddConnection")[0][0]["a{sa{sv}}"]["802-11-wireless-security"]["key-mgmt"]["s"],
            "wpa-psk");
  ASSERT_TRUE(agent.WaitForOutput("Successfully connected to cellular network", 30s)) << agent.Out();
  EXPECT_EQ(nm.Calls("AddAndActivateConnection")[0][0]["a{sa{sv}}"]["connection"]["id"]["s"],
            "Cellular-internet");

  agent.Signal(SIGTERM);
  auto r = agent.Wait(30s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Stopping connectivity monitoring"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("did not stop in time"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Shutdown complete"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("417305926"), std::string::npos);
}

}  // namespace
}  // namespace corvane
