#include "interfaces/websocket/handlers/catalog_common.h"

#include <optional>

#include "domain/database/corvane/db.h"

namespace corvane::handlers {

namespace {

// The user information of a URL: where it starts (after "://"), where the password starts (after
// the ':'), and where the '@' that ends it stands.
struct UserInfo {
  std::size_t start = 0;
  std::size_t password = std::string_view::npos;
  std::size_t at = 0;
};

std::optional<UserInfo> FindUserInfo(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  UserInfo info;
  info.start = scheme_end + 3;
  auto authority_end = url.find_first_of("/?#", info.start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const auto at = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at == std::string_view::npos || at < info.start) return std::nullopt;
  info.at = at;
  const auto colon = url.find(':', info.start);
  if (colon != std::string_view::npos && colon < at) info.password = colon + 1;
  return info;
}

}  // namespace

nlohmann::ordered_json unmarshalConfig(std::string_view text, std::string* undecodable) {
  try {
    auto parsed = nlohmann::ordered_json::parse(text);
    if (parsed.is_object() || parsed.is_null()) return parsed;
    if (undecodable) *undecodable = "json: cannot unmarshal " + std::string(parsed.type_name()) + " into map";
  } catch (const std::exception& e) {
    if (undecodable) *undecodable = e.what();
  }
  return nlohmann::ordered_json::object();
}

std::string MaskURLPassword(std::string_view url) {
  auto info = FindUserInfo(url);
  if (!info || info->password == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, info->password));
  out += kPasswordMask;
  out += url.substr(info->at);
  return out;
}

nlohmann::ordered_json MaskSourceConfig(nlohmann::ordered_json config) {
  if (config.is_object()) {
    auto it = config.find("url");
    if (it != config.end() && it->is_string()) *it = MaskURLPassword(it->get<std::string>());
  }
  return config;
}

void RestoreMaskedPassword(nlohmann::ordered_json& incoming, std::string_view stored_text) {
  if (!incoming.is_object()) return;
  auto it = incoming.find("url");
  if (it == incoming.end() || !it->is_string()) return;
  const std::string url = it->get<std::string>();
  auto info = FindUserInfo(url);
  if (!info || info->password == std::string_view::npos) return;
  if (std::string_view(url).substr(info->password, info->at - info->password) != kPasswordMask) return;

  auto stored = unmarshalConfig(stored_text);
  if (!stored.is_object()) return;
  auto old = stored.find("url");
  if (old == stored.end() || !old->is_string()) return;
  const std::string stored_url = old->get<std::string>();
  // Only the same URL with its password masked gets the stored password back.
  if (MaskURLPassword(stored_url) != url) return;
  *it = stored_url;
}

bool IsNoRows(const base::Error& err) { return base::Is(err, corvanedb::ErrNoRows()); }

}  // namespace corvane::handlers

#include "domain/database/pool.h"
#include "domain/database/service.h"
#include "infrastructure/di/keys.h"

namespace corvane::handlers {

base::Status RunInTransaction(const base::Context& ctx, const std::shared_ptr<di::Container>& container,
                              corvanedb::Querier& fallback,
                              const std::function<base::Status(corvanedb::Querier&)>& body) {
  std::shared_ptr<database::Service> service;
  if (container && container->Has(di::kDatabase.name)) {
    if (auto found = container->Get(di::kDatabase); found) service = *found;
  }
  std::shared_ptr<database::Pool> pool = service ? service->GetConnection() : nullptr;
  if (!pool) return body(fallback);
  auto tx = pool->BeginTx(ctx);
  if (!tx) return base::Fail(tx.error());
  corvanedb::Queries queries(*tx);
  if (auto st = body(queries); !st) {
    (void)(*tx)->Rollback(ctx);  // the body's error is the one returned
    return st;
  }
  return (*tx)->Commit(ctx);
}

}  // namespace corvane::handlers

namespace corvane::handlers {

base::Result<corvanedb::MavlinkConfig> ensureConfigExists(const base::Context& ctx,
                                                          corvanedb::Querier& querier,
                                                          const std::string& id) {
  auto row = querier.GetMavlinkConfig(ctx, id);
  if (row) return row;
  if (IsNoRows(row.error())) return base::Fail("configuration not found");
  return base::Fail("error checking configuration");
}

nlohmann::ordered_json MAVLinkConfigResponse(const corvanedb::MavlinkConfig& row) {
  return nlohmann::ordered_json{{"id", row.ID},
                                {"name", row.Name},
                                {"protocol", row.Protocol},
                                {"address", row.Address},
                                {"dialect", row.Dialect},
                                {"created_at", TimeText(row.CreatedAt)},
                                {"updated_at", TimeText(row.UpdatedAt)}};
}

}  // namespace corvane::handlers
