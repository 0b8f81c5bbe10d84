// Pieces shared by the catalogue families (sources, destinations, routes, MAVLink configurations):
// stored configuration texts as reply objects, camera passwords kept out of replies, times and
// the store's "no row" failure.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time_text.h"

namespace corvane::handlers {

// The mask that stands for a camera password in replies.
inline constexpr std::string_view kPasswordMask = "***";

// A stored configuration text as the reply's "config": the object it holds, null for "null", and
// {} for anything else (`undecodable` then tells why, for the caller's warning).
nlohmann::ordered_json unmarshalConfig(std::string_view text, std::string* undecodable = nullptr);

// `url` with the password of its user information replaced by kPasswordMask
// ("rtsp://user:pw@host/x" -> "rtsp://user:***@host/x"); a URL without one is unchanged.
std::string MaskURLPassword(std::string_view url);

// A source configuration as replied: its "url" text, when there is one, with the password masked.
nlohmann::ordered_json MaskSourceConfig(nlohmann::ordered_json config);

// The configuration object of an update with a masked password put back: when `incoming`'s "url"
// carries kPasswordMask as password and `stored_text`'s "url" has the same scheme, user and rest
// of the URL apart from the password, the stored password replaces the mask.
void RestoreMaskedPassword(nlohmann::ordered_json& incoming, std::string_view stored_text);

// Reply time text: RFC 3339 with the fraction of a second and the zone offset.
inline std::string TimeText(base::SystemTime t) { return base::FormatRFC3339(t); }

// True when `err` is the store's "no row matched".
bool IsNoRows(const base::Error& err);

}  // namespace corvane::handlers

#include <functional>
#include <memory>

#include "base/context.h"
#include "domain/database/corvane/querier.h"
#include "infrastructure/di/container.h"

namespace corvane::handlers {

// Runs `body` over the statements of one transaction of the store's database service, committed
// when `body` succeeds and rolled back otherwise. Without a database service in `container` the
// statements run one by one on `fallback`.
base::Status RunInTransaction(const base::Context& ctx, const std::shared_ptr<di::Container>& container,
                              corvanedb::Querier& fallback,
                              const std::function<base::Status(corvanedb::Querier&)>& body);

}  // namespace corvane::handlers

namespace corvane::handlers {

// The stored MAVLink configuration `id` (read to test that it exists): "configuration not found"
// when no row has it, "error checking configuration" for any other failure of the read.
base::Result<corvanedb::MavlinkConfig> ensureConfigExists(const base::Context& ctx,
                                                          corvanedb::Querier& querier, const std::string& id);

// A stored MAVLink configuration as replied (MAVLinkConfigResponse): all seven keys, in order.
nlohmann::ordered_json MAVLinkConfigResponse(const corvanedb::MavlinkConfig& row);

}  // namespace corvane::handlers
