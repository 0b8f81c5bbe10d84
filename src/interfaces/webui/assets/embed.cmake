# Turns the files given in FILES (paths relative to BASE) into a C++ source OUTPUT that serves them
# through EmbeddedAsset. Run by the build whenever one of the files changes.
set(body "")
set(names "")
foreach(name IN LISTS FILES)
  file(READ "${BASE}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(MAKE_C_IDENTIFIER "${name}" id)
  string(APPEND body "constexpr char k_${id}[] = {${bytes} 0};\n")
  string(APPEND names "    {\"${name}\", std::string_view(k_${id}, ${size})},\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from the web UI's assets folder; do not edit.
#include <map>
#include \"interfaces/webui/assets.h\"

namespace corvane::webui {
namespace {
${body}
const std::map<std::string_view, std::string_view>& Files() {
  static const std::map<std::string_view, std::string_view> files = {
${names}  };
  return files;
}
}  // namespace

std::optional<std::string_view> EmbeddedAsset(std::string_view name) {
  auto it = Files().find(name);
  if (it == Files().end()) return std::nullopt;
  return it->second;
}

std::vector<std::string_view> EmbeddedAssetNames() {
  std::vector<std::string_view> out;
  for (const auto& [name, content] : Files()) out.push_back(name);
  return out;
}

}  // namespace corvane::webui
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
