/*
 * Turns property list bytes into a JSON value in three stages. The raw bytes are first scanned for
 * too much nesting or too many containers, because libplist recurses while it parses and frees.
 * Bytes that pass go to libplist's binary or XML parser, chosen by their first six characters. The
 * resulting tree is then copied recursively into JSON values and freed. The scans must run before
 * the parse, since the depth limit of the copy comes too late to protect the parser.
 */
#include "VeskCore/settings/property_list.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <plist/plist.h>

namespace vesk::PropertyList {

namespace {

// The root is depth 0, so a value at depth 64 is still converted and one at depth 65 becomes null.
constexpr int kMaxDepth = 64;
// libplist builds and frees nested containers by recursion: deeper XML, or
// binary lists with more containers than any theme has, are refused first.
constexpr int kMaxXMLDepth = 256;
// Containers are counted rather than measured for depth: a chain of distinct nested containers
// cannot be longer than their number.
constexpr std::uint64_t kMaxBinaryContainers = 4096;

// Tracks depth from the tags alone, without parsing the XML: an opening array or dict adds one, a
// closing one takes one away. The 257th level open at once refuses the text.
bool shallowXML(std::string_view xml) {
  int depth = 0;
  for (std::size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
    std::string_view tag = xml.substr(at, xml.find('>', at) - at);
    bool closing = tag.substr(0, 2) == "</";
    std::string_view word = tag.substr(closing ? 2 : 1);
    if (word.substr(0, 5) != "array" && word.substr(0, 4) != "dict") continue;
    // The tag view stops before ">", so a self-closing "<array/>" ends in "/" and leaves the depth
    // unchanged.
    if (closing) {
      --depth;
    } else if (tag.empty() || tag.back() != '/') {
      if (++depth > kMaxXMLDepth) return false;
    }
  }
  return true;
}

// The caller must make sure that `at + size` lies within the bytes and that `size` is at most 8.
// The bytes 0x01 0x02 give 1 * 256 + 2 = 258.
std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Counts the arrays, sets and dictionaries through the offset table; a list
// whose trailer does not hold together is left to libplist to refuse.
bool fewContainersInBinary(std::string_view bytes) {
  constexpr std::size_t kTrailer = 32;
  if (bytes.size() < 8 + kTrailer) return true;
  const std::size_t trailer = bytes.size() - kTrailer;
  const std::size_t offsetSize = static_cast<unsigned char>(bytes[trailer + 6]);
  const std::uint64_t objects = bigEndian(bytes, trailer + 8, 8);
  const std::uint64_t table = bigEndian(bytes, trailer + 24, 8);
  // Keeps every table read below in front of the trailer. Dividing avoids the overflow that
  // objects * offsetSize could have: with the trailer at 100, the table at 80 and 2-byte offsets,
  // at most 10 objects fit.
  if (offsetSize < 1 || offsetSize > 8 || table > trailer || objects > (trailer - table) / offsetSize) return true;
  std::uint64_t containers = 0;
  for (std::uint64_t i = 0; i < objects; ++i) {
    std::uint64_t offset = bigEndian(bytes, static_cast<std::size_t>(table + i * offsetSize), offsetSize);
    if (offset >= trailer) continue;
    // The high four bits of an object's first byte give its type: 0xA3 shifts to 0xA, an array,
    // while 0xC is a set and 0xD a dictionary.
    unsigned marker = static_cast<unsigned char>(bytes[static_cast<std::size_t>(offset)]) >> 4;
    if ((marker == 0xA || marker == 0xC || marker == 0xD) && ++containers > kMaxBinaryContainers) return false;
  }
  return true;
}

JSONValue converted(plist_t node, int depth) {
  if (!node || depth > kMaxDepth) return JSONValue();
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return JSONValue(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return JSONValue(static_cast<std::int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      // JSON has no NaN or infinity, so these become null.
      return std::isfinite(d) ? JSONValue::fromDouble(d) : JSONValue();
    }
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      return text ? JSONValue(std::string(text, static_cast<std::size_t>(length))) : JSONValue(std::string());
    }
    case PLIST_ARRAY: {
      JSONValue::Array array;
      uint32_t size = plist_array_get_size(node);
      array.reserve(size);
      // An element that cannot be converted stays in place as null, so the others keep their
      // indexes.
      for (uint32_t i = 0; i < size; ++i) array.push_back(converted(plist_array_get_item(node, i), depth + 1));
      return JSONValue(std::move(array));
    }
    case PLIST_DICT: {
      JSONValue::Object object;
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      // The iterator belongs to the caller; the owner frees it even if converting a member throws.
      std::unique_ptr<void, void (*)(void*)> owner(iterator, std::free);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iterator, &key, &item);
        // A null item marks the end of the dictionary.
        if (!item) {
          std::free(key);
          break;
        }
        std::string name = key ? key : "";
        // The key is a copy made for the caller and must be freed, whereas the item still belongs
        // to the tree.
        std::free(key);
        object.insert_or_assign(std::move(name), converted(item, depth + 1));
      }
      return JSONValue(std::move(object));
    }
    default: return JSONValue();
  }
}

}  // namespace

std::optional<JSONValue> read(std::string_view bytes) {
  // libplist takes 32-bit lengths, so a longer input would be cut by the cast below.
  if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
  plist_t root = nullptr;
  const auto length = static_cast<uint32_t>(bytes.size());
  if (bytes.substr(0, 6) == "bplist") {
    if (!fewContainersInBinary(bytes)) return std::nullopt;
    plist_from_bin(bytes.data(), length, &root);
  } else {
    if (!shallowXML(bytes)) return std::nullopt;
    plist_from_xml(bytes.data(), length, &root);
  }
  if (!root) return std::nullopt;
  // Freeing the root frees every node under it, so the conversion has to copy what it keeps.
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  return converted(root, 0);
}

}  // namespace vesk::PropertyList
