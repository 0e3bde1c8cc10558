/*
 * Turns a feed document into an entry and judges version and address texts by their characters
 * alone. Decoding checks only size, JSON form and field types, so an entry's version and url still
 * have to go through the UpdateTools rules before use. No state is kept between calls.
 */
#include "VeskCore/copies/release_feed.h"

#include "VeskCore/copies/json_fields.h"
#include "VeskCore/core/json_value.h"

namespace vesk {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A port of one to five digits, 1 to 65535.
bool isPort(std::string_view text) {
  // Five digits keep the sum at 99999 at most, so it can't overflow before the range test.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (!isDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

std::optional<ReleaseEntry> ReleaseEntry::decode(std::string_view document) {
  if (document.size() >= kMaxBytes) return std::nullopt;
  auto value = JSONValue::decode(document);
  if (!value) return std::nullopt;
  FieldReader r(*value);
  ReleaseEntry entry;
  entry.version = r.text("version");
  entry.build = r.optionalText("build");
  entry.url = r.text("url");
  entry.sha256 = r.text("sha256");
  entry.notes = r.optionalText("notes");
  // One test covers all five reads above.
  if (!r.ok()) return std::nullopt;
  return entry;
}

namespace UpdateTools {

bool isReleaseVersion(std::string_view version) {
  bool afterDigit = false;
  for (char c : version) {
    if (isDigit(c)) {
      afterDigit = true;
    } else if (c == '.' && afterDigit) {
      afterDigit = false;
    } else {
      return false;
    }
  }
  // False for "" and for a trailing dot: "1." ends with the flag cleared.
  return afterDigit;
}

bool isFeedAddress(std::string_view address, bool loopbackAllowed) {
  for (char c : address) {
    // Without the cast, bytes above 0x7F would be negative where char is signed, and refused.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  constexpr std::string_view secure = "https://";
  if (address.starts_with(secure)) {
    std::string_view rest = address.substr(secure.size());
    std::size_t end = rest.find_first_of("/?#");
    return end != 0 && !rest.empty();
  }
  if (!loopbackAllowed) return false;
  // Development only: this machine's loopback, checked as the whole host and
  // port, so "http://127.0.0.1:1@elsewhere/" cannot pass.
  constexpr std::string_view loopback = "http://127.0.0.1:";
  if (!address.starts_with(loopback)) return false;
  std::string_view rest = address.substr(loopback.size());
  std::size_t end = rest.find_first_of("/?#");
  return isPort(rest.substr(0, end));
}

}  // namespace UpdateTools
}  // namespace vesk
