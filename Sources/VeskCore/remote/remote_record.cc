#include "VeskCore/remote/remote_record.h"

#include <charconv>

#include "VeskCore/core/remote_path_map.h"
#include "VeskCore/core/utf8_text.h"

namespace vesk {

namespace {

// A decimal 64-bit integer with an optional sign, filling the whole field.
std::optional<std::int64_t> number(std::string_view field) {
  if (!field.empty() && field.front() == '+') {
    field.remove_prefix(1);
    if (!field.empty() && field.front() == '-') return std::nullopt;
  }
  if (field.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<RemoteRecord::Kind> RemoteRecord::kindOf(char c) {
  switch (c) {
    case 'd': return Kind::folder;
    case 'f': return Kind::file;
    case 'l': return Kind::fileLink;
    case 'L': return Kind::folderLink;
    case '?': return Kind::brokenLink;
    case '-': return Kind::gone;
    default: return std::nullopt;
  }
}

std::vector<RemoteRecordReader::Event> RemoteRecordReader::read(std::string_view bytes) {
  std::vector<Event> events;
  read(bytes, [&](Event&& event) { events.push_back(std::move(event)); });
  return events;
}

std::optional<RemoteRecordReader::Event> RemoteRecordReader::parse(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  Event event;
  if (piece.front() == '!') {
    event.isSignal = true;
    event.signal = utf8::repaired(piece.substr(1));
    return event;
  }
  // Kind, time and size end at the first three tabs; the path keeps any later ones.
  std::size_t first = piece.find('\t');
  if (first != 1) return std::nullopt;
  std::size_t second = piece.find('\t', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::size_t third = piece.find('\t', second + 1);
  if (third == std::string_view::npos) return std::nullopt;
  auto kind = RemoteRecord::kindOf(piece[0]);
  auto modified = number(piece.substr(first + 1, second - first - 1));
  auto size = number(piece.substr(second + 1, third - second - 1));
  std::string_view rawPath = piece.substr(third + 1);
  if (!kind || !modified || !size || rawPath.empty()) return std::nullopt;
  // The server's bytes, also when they are not UTF-8: the path goes back to
  // the server, and a repaired one would name another file there.
  if (rawPath.front() != '/' || RemotePathMap::climbs(rawPath)) return std::nullopt;
  event.record = RemoteRecord{*kind, *modified, *size, std::string(rawPath)};
  return event;
}

}  // namespace vesk
