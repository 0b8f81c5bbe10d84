// In-process stand-ins for the dashboard's neighbours and its reachability probes, for tests.
#pragma once

#include <atomic>
#include <vector>

#include "interfaces/webui/router.h"
#include "interfaces/webui/status_sources.h"

namespace corvane::webui::testing {

class FakeReachability : public Reachability {
 public:
  ReachabilityResult Check() override {
    ++calls;
    return result;
  }
  std::atomic<int> calls{0};
  ReachabilityResult result{false, "Cannot reach internet services"};
};

class FakeNetwork : public NetworkStatusSource {
 public:
  base::Result<NetworkStatus> GetCurrentNetwork() override { return status; }
  NetworkStatus status;
};

class FakeCellular : public CellularStatusSource {
 public:
  base::Result<ModemStatus> GetStatus() override {
    if (fail_status) return base::Fail("failed to get active connections: bus gone");
    return status;
  }
  base::Result<std::vector<ModemInfo>> GetAvailableModems() override {
    if (fail_modems) return base::Fail("failed to get devices: bus gone");
    return modems;
  }
  ModemStatus status;
  std::vector<ModemInfo> modems;
  bool fail_status = false;
  bool fail_modems = false;
};

class FakeLinks : public MavlinkLinkSource {
 public:
  std::vector<MavlinkLink> ListConnections() override { return links; }
  std::vector<MavlinkLink> links;
};

class FakeCameras : public CameraSource {
 public:
  std::vector<DiscoveredCamera> GetKnownCameras() override { return cameras; }
  std::vector<DiscoveredCamera> cameras;
};

}  // namespace corvane::webui::testing
