// The note beside a built personal copy that waits to be tried
// (your-vesk/copies/ready/ready.json): what made it, the sentence and size to
// show, whether its check passed, when and from which commit it was built.
// A missing or damaged note reads as absent and is never reported, moved or
// rewritten. Plain value; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "VeskCore/core/iso_date.h"
#include "VeskCore/core/system_error.h"

namespace vesk {

struct ReadyCopy {
  enum class Kind { change, toggled, update };

  Kind kind = Kind::change;
  // The change's sentence; "Turn off: " or "Turn on: " and the sentence
  // (toggled); the update's one-line state (update).
  std::string sentence;
  std::optional<std::string> change;  // the change it was made for
  std::optional<std::string> item;    // the terminal item that asked for it
  // A change's size text; for toggled "<n> change on" or "<n> changes on";
  // empty for an update.
  std::string size;
  std::optional<bool> checkPassed;  // absent when no check ran
  Date builtAt;
  std::string commit;  // the source commit it was built from

  static std::optional<ReadyCopy> load(const std::filesystem::path& from);
  // Makes the folder, then writes the note durably: pretty-printed, keys
  // sorted, dates as ISO 8601 text. Fails with the folder's or the write's error.
  tl::expected<void, SystemError> save(const std::filesystem::path& to) const;

  std::string encoded() const;
  static std::optional<ReadyCopy> decode(std::string_view text);

  // A sentence beginning "Turn off: " or "Turn on: " in the interface
  // language; any other sentence unchanged.
  static std::string shown(const std::string& sentence);
  std::string shownSentence() const { return shown(sentence); }
  // The stored English size text again in the interface language: a change's
  // two numbers as a size, a toggled note's one number as "1 change" or
  // "<n> changes"; anything else unchanged.
  std::string shownSize() const;

  bool operator==(const ReadyCopy&) const = default;
};

}  // namespace vesk
