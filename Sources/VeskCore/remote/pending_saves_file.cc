#include "VeskCore/remote/pending_saves_file.h"

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/utf8_text.h"

namespace vesk::PendingSavesFile {

namespace {

constexpr char kEscaped = '%';

bool needsEscape(unsigned char byte) { return byte == kEscaped || byte < 0x20 || byte >= 0x7F; }

// The key of a server path: the path itself when it is UTF-8.
std::string keyOf(const std::string& path) {
  if (utf8::isValid(path)) return path;
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out(1, kEscaped);
  for (unsigned char byte : path) {
    if (!needsEscape(byte)) {
      out.push_back(static_cast<char>(byte));
      continue;
    }
    out.push_back(kEscaped);
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 15]);
  }
  return out;
}

// The server path of a key; nothing for an escaped key that does not read.
std::optional<std::string> pathOf(std::string_view key) {
  if (key.empty() || key.front() != kEscaped) return std::string(key);
  key.remove_prefix(1);
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] != kEscaped) {
      out.push_back(key[i]);
      continue;
    }
    if (i + 2 >= key.size()) return std::nullopt;
    const int high = TextRules::hexDigitValue(key[i + 1]);
    const int low = TextRules::hexDigitValue(key[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> encode(const std::map<std::string, std::int64_t>& saves) {
  JSONValue::Object table;
  for (const auto& [path, base] : saves) table.emplace(keyOf(path), base);
  auto text = JSONValue(std::move(table)).encode();
  if (!text) return std::nullopt;
  return *text;
}

std::optional<std::map<std::string, std::int64_t>> decode(std::string_view text) {
  auto value = JSONValue::decode(text);
  if (!value || value->kind() != JSONValue::Kind::object) return std::nullopt;
  std::map<std::string, std::int64_t> saves;
  for (const auto& [key, time] : value->objectValue()) {
    auto number = time.intValue();
    if (!number || time.kind() != JSONValue::Kind::integer) return std::nullopt;
    if (auto path = pathOf(key)) saves[*path] = *number;
  }
  return saves;
}

}  // namespace vesk::PendingSavesFile
