#include "infrastructure/keyring/keyring_fuzz.h"

#include <string>

#include "infrastructure/keyring/keyring.h"

namespace corvane::keyring {
namespace {

bool SameItems(const KeyringStore& a, const KeyringStore& b) {
  if (a.Items.size() != b.Items.size()) return false;
  for (auto i = a.Items.begin(), j = b.Items.begin(); i != a.Items.end(); ++i, ++j) {
    if (i->first != j->first || i->second.Key != j->second.Key || i->second.Value != j->second.Value)
      return false;
  }
  return true;
}

}  // namespace

std::string_view FuzzKeyMaterial() {
  static const std::string material = [] {
    std::string m(32, '\0');
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<char>(i);
    return m;
  }();
  return material;
}

base::Status FuzzKeyringStore(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  (void)Decrypt(text, FuzzKeyMaterial());
  auto store = DecodeStore(text);
  if (!store) return base::Ok();
  for (const auto& [name, item] : store->Items) (void)Decrypt(item.Value, FuzzKeyMaterial());

  const std::string written = EncodeStore(*store);
  auto again = DecodeStore(written);
  if (!again) return base::Fail("written store does not read back: " + again.error().Message());
  if (!SameItems(*store, *again)) return base::Fail("written store reads back with other items");
  if (EncodeStore(*again) != written) return base::Fail("store is not written the same way twice");

  auto sealed = Encrypt(text, FuzzKeyMaterial());
  if (!sealed) return base::Fail("sealing failed: " + sealed.error().Message());
  auto opened = Decrypt(*sealed, FuzzKeyMaterial());
  if (!opened || *opened != text) return base::Fail("a sealed value does not open to what was sealed");
  return base::Ok();
}

}  // namespace corvane::keyring
