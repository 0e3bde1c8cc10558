#include "VeskCore/remote/pending_saves_file.h"

#include <charconv>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/utf8_text.h"

namespace vesk::PendingSavesFile {

namespace {

constexpr char kEscaped = '%';
constexpr char kUnchecked = '?';
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool needsEscape(unsigned char byte) { return byte == kEscaped || byte < 0x20 || byte >= 0x7F; }

bool isPlain(const std::string& path) {
  return utf8::isValid(path) && path.find(kReplacement) == std::string::npos;
}

// The key of a server path: the path itself when it is plain UTF-8.
std::string keyOf(const std::string& path) {
  if (isPlain(path)) return path;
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

void add(Loaded& loaded, std::string_view key, std::int64_t time) {
  if (key.empty()) return;
  if (key.front() == kUnchecked) {
    key.remove_prefix(1);
    auto path = key.empty() ? std::nullopt : pathOf(key);
    if (path && !path->empty()) loaded.unchecked[*path] = time;
    return;
  }
  auto path = pathOf(key);
  if (!path) return;
  if (key.front() != kEscaped && path->find(kReplacement) != std::string::npos) loaded.repairedNames.insert(*path);
  loaded.saves[*path] = time;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the entries of an object text that does not decode, in order, up
// to the first thing that does not read: a key string, ":" and an integer
// followed by "," or "}". A number at the very end may have been cut short,
// so it is not taken.
void salvage(std::string_view text, Loaded& loaded) {
  std::size_t at = 0;
  auto skipBlanks = [&] {
    while (at < text.size() && isBlank(text[at])) ++at;
  };
  skipBlanks();
  if (at >= text.size() || text[at] != '{') return;
  ++at;
  for (;;) {
    skipBlanks();
    if (at >= text.size() || text[at] != '"') return;
    std::size_t end = at + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) return;
    auto key = JSONValue::decode(text.substr(at, end - at + 1));
    if (!key || !key->stringValue()) return;
    at = end + 1;
    skipBlanks();
    if (at >= text.size() || text[at] != ':') return;
    ++at;
    skipBlanks();
    std::int64_t time = 0;
    auto [next, error] = std::from_chars(text.data() + at, text.data() + text.size(), time);
    if (error != std::errc()) return;
    at = static_cast<std::size_t>(next - text.data());
    skipBlanks();
    if (at >= text.size() || (text[at] != ',' && text[at] != '}')) return;
    add(loaded, *key->stringValue(), time);
    if (text[at] == '}') return;
    ++at;
  }
}

}  // namespace

std::optional<std::string> encode(const std::map<std::string, std::int64_t>& saves,
                                  const std::set<std::string>& repairedNames,
                                  const std::map<std::string, std::int64_t>& unchecked) {
  JSONValue::Object table;
  for (const auto& [path, base] : saves) table.emplace(repairedNames.count(path) ? path : keyOf(path), base);
  for (const auto& [path, time] : unchecked) {
    if (!path.empty()) table.emplace(std::string(1, kUnchecked) + keyOf(path), time);
  }
  auto text = JSONValue(std::move(table)).encode();
  if (!text) return std::nullopt;
  return *text;
}

Loaded decode(std::string_view text) {
  Loaded loaded;
  auto value = JSONValue::decode(text);
  if (!value) {
    loaded.whole = false;
    salvage(text, loaded);
    return loaded;
  }
  if (value->kind() != JSONValue::Kind::object) {
    loaded.whole = false;
    return loaded;
  }
  for (const auto& [key, time] : value->objectValue()) {
    auto number = time.intValue();
    if (!number || time.kind() != JSONValue::Kind::integer || key.empty()) {
      loaded.whole = false;
      continue;
    }
    add(loaded, key, *number);
  }
  return loaded;
}

}  // namespace vesk::PendingSavesFile
