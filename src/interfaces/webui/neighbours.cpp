// Adapters from the agent's real network, Wi-Fi, hotspot, cellular, MAVLink and camera services to
// the views the pages read.
#include "domain/mavlink/connection_manager.h"
#include "domain/media/camera/camera_monitor.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/network/network_status.h"
#include "infrastructure/network/settings_dict.h"
#include "infrastructure/network/wifi_manager.h"
#include "interfaces/webui/status_sources.h"

namespace corvane::webui {

namespace {

NetworkStatus ToView(const network::NetworkStatus& s) {
  return {s.Connected,      s.ConnectionType, s.SSID,     s.ConnectionName,
          s.SignalStrength, s.IPAddress,      s.Interface};
}

std::optional<bool> BoolSetting(const network::SettingsDict& settings, std::string_view group,
                                std::string_view key) {
  auto g = settings.find(std::string(group));
  if (g == settings.end()) return std::nullopt;
  auto v = g->second.find(std::string(key));
  if (v == g->second.end() || !v->second.containsValueOfType<bool>()) return std::nullopt;
  return v->second.get<bool>();
}

class NetworkAdapter final : public NetworkStatusSource {
 public:
  explicit NetworkAdapter(std::shared_ptr<network::NetworkManager> real) : real_(std::move(real)) {}
  base::Result<NetworkStatus> GetCurrentNetwork() override {
    auto s = real_->GetCurrentNetwork();
    if (!s) return base::Fail(s.error());
    return ToView(*s);
  }
  base::Result<std::vector<ConnectionProfile>> ListProfiles() override {
    auto settings = real_->GetSettings();
    if (!settings) return base::Fail("network settings not available");
    auto list = settings->ListConnections();
    if (!list) return base::Fail(list.error());
    std::vector<ConnectionProfile> out;
    for (const auto& profile : *list) {
      ConnectionProfile p;
      auto dict =
          profile ? profile->GetSettings() : base::Result<network::SettingsDict>(base::Fail("no profile"));
      if (dict) {
        p.readable = true;
        p.id = network::TextSetting(*dict, "connection", "id");
        p.has_gsm = dict->count("gsm") > 0;
        p.apn = network::TextSetting(*dict, "gsm", "apn");
        p.username = network::TextSetting(*dict, "gsm", "username");
        p.autoconnect = BoolSetting(*dict, "connection", "autoconnect");
      }
      out.push_back(std::move(p));
    }
    return out;
  }

 private:
  std::shared_ptr<network::NetworkManager> real_;
};

class CellularAdapter final : public CellularStatusSource {
 public:
  explicit CellularAdapter(std::shared_ptr<network::CellularManager> real) : real_(std::move(real)) {}
  base::Result<ModemStatus> GetStatus() override {
    auto [s, st] = real_->GetStatus();
    if (!st) return base::Fail(st.error());
    return ModemStatus{s.Connected, s.ConnectionName, s.APN,       s.Interface,
                       s.IPAddress, s.SignalStrength, s.ModemPath, s.Technology};
  }
  base::Result<std::vector<ModemInfo>> GetAvailableModems() override {
    auto list = real_->GetAvailableModems();
    if (!list) return base::Fail(list.error());
    std::vector<ModemInfo> out;
    for (const auto& m : *list) {
      out.push_back({m.Path, m.Interface, m.Driver, m.State, m.SignalStrength, m.Manufacturer, m.Model,
                     m.IMEI, m.Operator, m.Technology, m.FailedReason});
    }
    return out;
  }
  base::Status Connect(const network::ModemConfig& config, const base::Context& ctx) override {
    return real_->Connect(config, ctx);
  }

 private:
  std::shared_ptr<network::CellularManager> real_;
};

class WiFiAdapter final : public WiFiSource {
 public:
  explicit WiFiAdapter(std::shared_ptr<network::WiFiManager> real) : real_(std::move(real)) {}
  base::Result<std::vector<std::string>> GetAvailableNetworksFresh() override {
    return real_->GetAvailableNetworksFresh();
  }
  base::Status Connect(const std::string& ssid, const std::string& password) override {
    return real_->Connect(ssid, password);
  }
  base::Result<NetworkStatus> GetConnectionStatus() override {
    auto s = real_->GetConnectionStatus();
    if (!s) return base::Fail(s.error());
    return ToView(*s);
  }
  std::string GetCurrentSSID() override { return real_->GetCurrentSSID(); }

 private:
  std::shared_ptr<network::WiFiManager> real_;
};

class HotspotAdapter final : public HotspotSource {
 public:
  explicit HotspotAdapter(std::shared_ptr<network::HotspotManager> real) : real_(std::move(real)) {}
  bool IsActive() override { return real_->IsActive(); }
  base::Status Start(const network::HotspotConfig& config) override { return real_->Start(config); }

 private:
  std::shared_ptr<network::HotspotManager> real_;
};

class MAVLinkAdapter final : public MAVLinkLinkSource {
 public:
  explicit MAVLinkAdapter(std::shared_ptr<mavlink::ConnectionManager> real) : real_(std::move(real)) {}
  std::vector<MAVLinkLink> ListConnections() override {
    std::vector<MAVLinkLink> out;
    for (const auto& link : real_->ListConnections()) {
      if (!link) continue;
      const auto config = link->Config();
      out.push_back({link->IsConnected(), config.Protocol, config.Address});
    }
    return out;
  }

 private:
  std::shared_ptr<mavlink::ConnectionManager> real_;
};

class CameraAdapter final : public CameraSource {
 public:
  explicit CameraAdapter(std::shared_ptr<media::CameraMonitor> real) : real_(std::move(real)) {}
  std::vector<DiscoveredCamera> GetKnownCameras() override {
    std::vector<DiscoveredCamera> out;
    for (const auto& cam : real_->GetKnownCameras()) {
      DiscoveredCamera view{cam.Index, cam.Name, cam.Type, cam.DevicePath, {}};
      for (const auto& m : cam.Modes) view.modes.push_back({m.Width, m.Height, m.Format, m.Framerate});
      out.push_back(std::move(view));
    }
    return out;
  }

 private:
  std::shared_ptr<media::CameraMonitor> real_;
};

// One look-up (a failing factory runs once), then the real type or the view.
template <class View, class Adapter, class Real>
base::Result<std::shared_ptr<View>> Adapt(di::Container& container, const di::Key<Real>& key) {
  auto any = container.Get(key.name);
  if (!any) return base::Fail(any.error());
  if (di::detail::IsNull(*any)) return std::shared_ptr<View>();
  if (auto real = di::detail::Cast<Real>(key.name, *any))
    return std::shared_ptr<View>(std::make_shared<Adapter>(*real));
  return di::detail::Cast<View>(key.name, *any);
}

}  // namespace

template <>
base::Result<std::shared_ptr<NetworkStatusSource>> LookupView(di::Container& container) {
  return Adapt<NetworkStatusSource, NetworkAdapter>(container, di::kNetworkManager);
}
template <>
base::Result<std::shared_ptr<CellularStatusSource>> LookupView(di::Container& container) {
  return Adapt<CellularStatusSource, CellularAdapter>(container, di::kCellularManager);
}
template <>
base::Result<std::shared_ptr<WiFiSource>> LookupView(di::Container& container) {
  return Adapt<WiFiSource, WiFiAdapter>(container, di::kWiFiManager);
}
template <>
base::Result<std::shared_ptr<HotspotSource>> LookupView(di::Container& container) {
  return Adapt<HotspotSource, HotspotAdapter>(container, di::kHotspotManager);
}
template <>
base::Result<std::shared_ptr<MAVLinkLinkSource>> LookupView(di::Container& container) {
  return Adapt<MAVLinkLinkSource, MAVLinkAdapter>(container, di::kMavlinkConnectionManager);
}
template <>
base::Result<std::shared_ptr<CameraSource>> LookupView(di::Container& container) {
  return Adapt<CameraSource, CameraAdapter>(container, di::kCameraMonitor);
}

}  // namespace corvane::webui
