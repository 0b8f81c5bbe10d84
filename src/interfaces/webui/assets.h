// The files embedded in the program: the stylesheet of every page.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace corvane::webui {

// The content of an embedded file by its name ("assets/dist/output.css").
std::optional<std::string_view> EmbeddedAsset(std::string_view name);
std::vector<std::string_view> EmbeddedAssetNames();

}  // namespace corvane::webui
