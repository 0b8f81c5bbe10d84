// In-process stand-ins for the dashboard's neighbours and its reachability probes, for tests.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "infrastructure/modem/modem_manager.h"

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
  base::Result<std::vector<ConnectionProfile>> ListProfiles() override {
    if (fail_profiles) return base::Fail("failed to list connections: bus gone");
    return profiles;
  }
  NetworkStatus status;
  std::vector<ConnectionProfile> profiles;
  bool fail_profiles = false;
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
  base::Status Connect(const network::ModemConfig& config, const base::Context&) override {
    std::lock_guard lock(mu);
    connects.push_back(config);
    if (!connect_error.empty()) return base::Fail(connect_error);
    return base::Ok();
  }
  std::vector<network::ModemConfig> Connects() {
    std::lock_guard lock(mu);
    return connects;
  }
  ModemStatus status;
  std::vector<ModemInfo> modems;
  bool fail_status = false;
  bool fail_modems = false;
  std::string connect_error;
  std::mutex mu;
  std::vector<network::ModemConfig> connects;
};

// Joins answer from `connect_errors` by SSID (empty or absent: success).
class FakeWiFi : public WiFiSource {
 public:
  base::Result<std::vector<std::string>> GetAvailableNetworksFresh() override {
    ++scans;
    if (on_scan) on_scan();
    if (!scan_error.empty()) return base::Fail(scan_error);
    return networks;
  }
  base::Status Connect(const std::string& ssid, const std::string& password) override {
    if (on_connect) on_connect(ssid);
    std::unique_lock lock(mu);
    joins.emplace_back(ssid, password);
    auto it = connect_errors.find(ssid);
    if (it != connect_errors.end() && !it->second.empty()) return base::Fail(it->second);
    current = ssid;
    return base::Ok();
  }
  base::Result<NetworkStatus> GetConnectionStatus() override {
    std::lock_guard lock(mu);
    if (!status_error.empty()) return base::Fail(status_error);
    return NetworkStatus{true, "WiFi", current, current, 60, "192.168.1.50", "wlan0"};
  }
  std::string GetCurrentSSID() override {
    std::lock_guard lock(mu);
    return current;
  }
  std::vector<std::pair<std::string, std::string>> Joins() {
    std::lock_guard lock(mu);
    return joins;
  }
  // Run first by every scan and every join (a join's hook sees its SSID); set before use.
  std::function<void()> on_scan;
  std::function<void(const std::string&)> on_connect;
  std::vector<std::string> networks;
  std::string scan_error;
  std::map<std::string, std::string> connect_errors;
  std::string status_error;
  std::atomic<int> scans{0};
  std::mutex mu;
  std::string current;
  std::vector<std::pair<std::string, std::string>> joins;
};

class FakeHotspot : public HotspotSource {
 public:
  bool IsActive() override { return active; }
  base::Status Start(const network::HotspotConfig& config) override {
    std::lock_guard lock(mu);
    starts.push_back(config);
    if (!start_error.empty()) return base::Fail(start_error);
    return base::Ok();
  }
  std::vector<network::HotspotConfig> Starts() {
    std::lock_guard lock(mu);
    return starts;
  }
  std::atomic<bool> active{false};
  std::string start_error;
  std::mutex mu;
  std::vector<network::HotspotConfig> starts;
};

class FakeModem : public modem::Modem {
 public:
  explicit FakeModem(modem::ModemInfo info) : info_(std::move(info)) {}
  modem::ModemInfo GetModemInfo() override { return info_; }
  std::string GetPath() const override { return info_.general.path; }
  base::Result<modem::SignalQuality> GetSignalQuality() override { return modem::SignalQuality{}; }
  base::Status StartSignalQualityMonitoring(int, modem::SignalQualityListener) override { return base::Ok(); }
  base::Status StopSignalQualityMonitoring() override { return base::Ok(); }

 private:
  modem::ModemInfo info_;
};

class FakeModemManager : public modem::ModemManager {
 public:
  base::Result<std::vector<std::shared_ptr<modem::Modem>>> GetAvailableModems() override { return modems; }
  base::Status IsAvailable() override {
    if (unavailable) return base::Fail("ModemManager is not running or available: gone");
    return base::Ok();
  }
  std::vector<std::shared_ptr<modem::Modem>> modems;
  bool unavailable = false;
};

class FakeLinks : public MAVLinkLinkSource {
 public:
  std::vector<MAVLinkLink> ListConnections() override { return links; }
  std::vector<MAVLinkLink> links;
};

class FakeCameras : public CameraSource {
 public:
  std::vector<DiscoveredCamera> GetKnownCameras() override { return cameras; }
  std::vector<DiscoveredCamera> cameras;
};

}  // namespace corvane::webui::testing
