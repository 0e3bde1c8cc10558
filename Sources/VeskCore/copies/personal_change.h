// One personal change as read back from its commit on the branch "personal"
// (or kept aside while off), and its size text. Plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/core/iso_date.h"
#include "VeskCore/core/json_value.h"

namespace vesk {

struct PersonalChange {
  std::string id;        // the "Vesk-Change" trailer, else the commit's first 8 hex digits
  std::string sentence;  // the commit's subject: the request that made the change
  std::string commit;    // the full commit hash
  Date date;             // the author date
  std::optional<std::string> surface = std::nullopt;  // "Vesk-Surface": the part of the app concerned
  std::int64_t files = 0;
  std::int64_t added = 0;    // binary files count 0
  std::int64_t removed = 0;
  bool isOn = false;         // on "personal"; false for a change kept under refs/vesk/off/
  bool hasCheck = false;     // the tree holds checks/<id>.sh
  std::optional<std::string> repairedFor = std::nullopt;  // "Vesk-Repaired": the release it was mended for
  std::vector<std::string> repairTouched = {};  // "Vesk-Repair-Touched" paths
  bool needsRedo = false;    // from someone else: to be made again before it can be on
  std::optional<std::string> from = std::nullopt;    // the author, when not "Your Vesk"
  std::optional<std::string> madeOn = std::nullopt;  // the version it was made on ("Vesk-Redo")

  std::int64_t lines() const { return added + removed; }
  std::string size() const { return size(files, lines()); }

  // "1 file, 1 line", "1 file, %lld lines", "%lld files, 1 line" or
  // "%lld files, %lld lines" with the numbers filled in (English: the command
  // line has no string table).
  static std::string size(std::int64_t files, std::int64_t lines);

  // The change as a JSON object: keys are the field names, absent optionals
  // left out, the date as ISO 8601 text.
  JSONValue json() const;
  // Every key but the optional ones is required.
  static std::optional<PersonalChange> fromJSON(const JSONValue& value);

  bool operator==(const PersonalChange&) const = default;
};

// A name or sentence as it is read from a file or a commit that may come from
// someone else, so that nothing in it can steer a terminal: every control
// character removed (C0 with tab and line feed, DEL, C1 with U+009B), invalid
// UTF-8 repaired to U+FFFD, and every other character that hides or reorders
// text marked as ShownText::visible does.
std::string plainName(std::string_view text);

}  // namespace vesk
