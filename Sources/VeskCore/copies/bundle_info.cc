/*
 * Parses a bundle's Info.plist with libplist into a map of its text values and looks single values
 * up in it. Nothing is cached: each lookup reads and parses the file again, so a caller that needs
 * several values does better with one read.
 */
#include "VeskCore/copies/bundle_info.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include "VeskCore/copies/json_fields.h"

namespace vesk::BundleInfo {

std::optional<std::map<std::string, std::string>> read(const std::filesystem::path& bundle) {
  auto bytes = readSmallFile(bundle / "Contents" / "Info.plist", kMaxBytes);
  if (!bytes || bytes->empty()) return std::nullopt;
  // Stays null when the bytes don't parse, which the check below catches; the owner frees the
  // whole tree on each way out.
  plist_t root = nullptr;
  plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &root);
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  if (!root || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;

  std::map<std::string, std::string> values;
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(root, &iterator);
  while (iterator) {
    char* key = nullptr;
    plist_t item = nullptr;
    plist_dict_next_item(root, iterator, &key, &item);
    // A null key marks the end of the dictionary. The key is a copy the caller must free, while
    // the item still belongs to the tree.
    if (!key) break;
    std::unique_ptr<char, void (*)(void*)> keyOwner(key, std::free);
    if (item && plist_get_node_type(item) == PLIST_STRING) {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(item, &length);
      if (text) values.emplace(key, std::string(text, length));
    }
  }
  std::free(iterator);
  return values;
}

std::optional<std::string> value(const std::filesystem::path& bundle, const std::string& key) {
  auto values = read(bundle);
  if (!values) return std::nullopt;
  auto found = values->find(key);
  if (found == values->end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> version(const std::filesystem::path& bundle) {
  return value(bundle, "CFBundleShortVersionString");
}

std::filesystem::path executable(const std::filesystem::path& bundle) { return bundle / "Contents" / "MacOS" / "Vesk"; }

}  // namespace vesk::BundleInfo
