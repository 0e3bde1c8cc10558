// The change being made: kept in your-vesk/draft.json from "vesk change start"
// (or reopening a change) until it is made ready or dropped. A draft file
// that is missing, unreadable or does not decode means no change is being
// made; it is never repaired or moved aside. Plain value; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "VeskCore/core/iso_date.h"
#include "VeskCore/core/system_error.h"

namespace vesk {

struct ChangeDraft {
  std::string id;  // the id its "Vesk-Change" trailer will carry
  std::string sentence;
  std::optional<std::string> surface;
  std::optional<std::string> item;       // the terminal item that started or reopened it
  Date startedAt;
  std::optional<std::string> replacing;  // reopened: the commit of the change it replaces

  // Compact JSON, absent fields left out, the date as ISO 8601 text.
  std::string encoded() const;
  static std::optional<ChangeDraft> decode(std::string_view text);

  static std::optional<ChangeDraft> load(const std::filesystem::path& from);
  // A durable write; the folder must exist.
  tl::expected<void, SystemError> save(const std::filesystem::path& to) const;

  bool operator==(const ChangeDraft&) const = default;
};

}  // namespace vesk
