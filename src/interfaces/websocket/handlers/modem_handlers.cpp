// The Modem family. Actions, in registration order:
//   "modem.list", ".info", ".status", ".capabilities", ".signal.get"
#include <memory>
#include <string>
#include <vector>

#include "infrastructure/di/keys.h"
#include "infrastructure/modem/modem_manager.h"
#include "infrastructure/validation/record.h"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

constexpr const char* kNotAvailable = "MODEM_NOT_AVAILABLE";
constexpr const char* kNotFound = "MODEM_NOT_FOUND";

struct ModemInfoParams {
  std::string modem_path;
  static auto Describe() {
    using P = ModemInfoParams;
    return validation::Record<P>("ModemInfoParams", validation::Field(&P::modem_path, "modem_path"));
  }
};

using ModemList = std::vector<std::shared_ptr<modem::Modem>>;

struct ModemHandlers : FamilyBase {
  using FamilyBase::FamilyBase;

  base::Result<std::shared_ptr<modem::ModemManager>> getModemManager() const {
    return Lookup(di::kModemManager);
  }

  // A failed listing, logged; the reply is the caller's.
  base::Result<ModemList> List(modem::ModemManager& client) const {
    auto listed = client.GetAvailableModems();
    if (!listed) logger.WithError(listed.error()).Error("Failed to get modems");
    return listed;
  }

  // Decodes the payload's path, finds the client, lists the modems and takes the one with exactly
  // that path, or the first one when the path is empty. Null once an error reply was sent; its
  // result is in `replied`.
  std::shared_ptr<modem::Modem> ChosenOrReply(const relay::Request& request, const relay::Response& response,
                                              base::Status& replied) const {
    ModemInfoParams params;
    if (!DecodeOrReply(request, response, params, replied)) return nullptr;
    auto client = getModemManager();
    if (!client) {
      replied = response.SendError(kNotAvailable, "modem manager not available");
      return nullptr;
    }
    auto modems = List(**client);
    if (!modems) {
      replied = response.SendError(kNotAvailable, modems.error().Message());
      return nullptr;
    }
    if (params.modem_path.empty()) {
      if (!modems->empty()) return modems->front();
      replied = response.SendError(kNotFound, "no modems available");
      return nullptr;
    }
    for (const auto& m : *modems) {
      if (m && m->GetPath() == params.modem_path) return m;
    }
    replied = response.SendError(kNotFound, "modem not found");
    return nullptr;
  }

  base::Status HandleModemList(const base::Context&, const relay::Request& request,
                               const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Listing available modems");
    auto client = getModemManager();
    if (!client) return response.SendError(kNotAvailable, "modem manager not available");
    auto modems = List(**client);
    if (!modems) return response.SendError(kNotAvailable, modems.error().Message());
    message::Json list = nullptr;
    std::size_t count = 0;
    for (const auto& m : *modems) {
      if (!m) continue;
      list.push_back(m->GetModemInfo());
      ++count;
    }
    return response.SendSuccess(message::Json{{"modems", std::move(list)}, {"count", count}});
  }

  base::Status HandleModemInfo(const base::Context&, const relay::Request& request,
                               const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Getting modem info");
    base::Status replied = base::Ok();
    auto chosen = ChosenOrReply(request, response, replied);
    if (!chosen) return replied;
    return response.SendSuccess(message::Json{{"modem", chosen->GetModemInfo()}});
  }

  base::Status HandleModemStatus(const base::Context& ctx, const relay::Request& request,
                                 const relay::Response& response) {
    return HandleModemInfo(ctx, request, response);
  }

  // Never an error once the client is found: a listing failure only means no modems.
  base::Status HandleModemCapabilities(const base::Context&, const relay::Request& request,
                                       const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Getting modem capabilities");
    auto client = getModemManager();
    if (!client) return response.SendError(kNotAvailable, "modem manager not available");
    const bool platform = static_cast<bool>((*client)->IsAvailable());
    auto listed = (*client)->GetAvailableModems();
    std::shared_ptr<modem::Modem> first;
    if (listed && !listed->empty()) first = listed->front();
    message::Json capabilities = nullptr;
    if (first) {
      capabilities = message::Json{"signal_monitoring", "modem_info", "list_modems"};
      const auto supported = first->GetModemInfo().hardware.supported;
      for (const auto& mode : supported.value_or(std::vector<std::string>{}))
        capabilities.push_back("mode_" + mode);
    }
    const bool modems = first != nullptr;
    return response.SendSuccess(message::Json{{"capabilities", std::move(capabilities)},
                                              {"fully_functional", modems && platform},
                                              {"platform_supported", platform},
                                              {"modems_available", modems}});
  }

  base::Status HandleModemSignalGet(const base::Context&, const relay::Request& request,
                                    const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Trace("Getting modem signal info");
    base::Status replied = base::Ok();
    auto chosen = ChosenOrReply(request, response, replied);
    if (!chosen) return replied;
    auto signal = chosen->GetSignalQuality();
    if (!signal) {
      logger.WithError(signal.error()).Error("Failed to get signal quality");
      return response.SendError(kNotFound, signal.error().Message());
    }
    return response.SendSuccess(message::Json{{"signal", *signal}, {"modem_path", chosen->GetPath()}});
  }
};

}  // namespace

void registerModemHandlers(MessageRouter& router) {
  auto family = std::make_shared<ModemHandlers>(router);
  auto bind = RequestBinder(router.Relay(), router.Logger(), family);
  bind("modem.list", &ModemHandlers::HandleModemList);
  bind("modem.info", &ModemHandlers::HandleModemInfo);
  bind("modem.status", &ModemHandlers::HandleModemStatus);
  bind("modem.capabilities", &ModemHandlers::HandleModemCapabilities);
  bind("modem.signal.get", &ModemHandlers::HandleModemSignalGet);
  router.Logger().Trace("Modem handlers registered");
}

}  // namespace corvane::handlers
