// The person's copy state: which app is in use (the plain app or the personal
// copy), the plain app's facts, the copy being tried, the count of recent
// starts and the one-time texts the app shows. Kept in your-vesk/state.json
// with a last-good copy beside it (state.last-good.json). Plain value; the
// files are changed under the lock beside state.json, a change made to what
// the file holds then, so two processes that change the state at once both
// keep their change; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "VeskCore/core/iso_date.h"
#include "VeskCore/core/system_error.h"

namespace vesk {

struct CopyState {
  enum class Active { plain, personal };

  // The personal copy being tried.
  struct Trial {
    std::string sentence;                // the request of the change being tried
    std::optional<std::string> change;   // its id
    std::optional<std::string> item;     // the terminal item that asked for it
    Date startedAt;
    Active previous = Active::plain;     // the app in use before the trial
    bool hasPreviousCopy = false;        // the personal copy before it waits at YourVesk::previous()
    bool firstPersonal = false;          // the desktop app's; nothing here reads it
    bool wasTurnedOff = false;           // the desktop app's; nothing here reads it

    // More than YourVesk::trialLength seconds since the start (exactly 600 is not).
    bool hasExpired(Date now) const;
    bool operator==(const Trial&) const = default;
  };

  // The note shown once after an update.
  struct News {
    std::string title;
    std::optional<std::string> detail;
    bool retired = false;  // the update retired one or more personal changes
    bool operator==(const News&) const = default;
  };

  Active active = Active::plain;
  std::optional<std::string> plainPath;
  std::optional<std::string> plainBundleID;
  std::optional<std::string> plainVersion;
  std::optional<Trial> trial;
  std::int64_t attempts = 0;  // recent starts of the personal copy, counted by the desktop app
  std::optional<Date> lastAttempt;
  std::optional<std::string> notice;          // a one-time message for the app to show
  std::optional<std::string> rejectedChange;  // the change whose copy a fall-back gave up
  std::optional<bool> repairsAllowed;         // the desktop app's
  std::optional<News> news;
  std::optional<std::string> rolledBack;      // the version a rollback went back from

  // Two or more recent starts: the personal copy keeps failing.
  bool isCrashLooping() const { return attempts > 1; }

  // Reads the state; nothing when the file is missing or unreadable. A file
  // that does not decode is set aside as "state.json.damaged" (or
  // ".damaged-N" when that is taken) and the last-good copy is read instead;
  // nothing when that copy cannot be read either.
  static std::optional<CopyState> load(const std::filesystem::path& file);

  // Writes the state durably (the folder made first), then the same bytes to
  // the last-good copy; a failure of that second write is not reported.
  tl::expected<void, SystemError> save(const std::filesystem::path& file) const;

  // What a change makes of the state read under the lock (nothing when none
  // could be read; a damaged file's last-good copy): the state to write, or
  // nothing to leave the file as it is. It may be asked again, with what
  // another writer saved meanwhile, and must answer from what it is given.
  using Edit = std::function<std::optional<CopyState>(const std::optional<CopyState>&)>;
  // Changes the state as save() writes it; a damaged file is set aside first.
  static tl::expected<void, SystemError> change(const std::filesystem::path& file, const Edit& edit);

  // Falls back from a personal copy that keeps failing: back to the personal
  // copy kept before the trial when there is one (the two bundles exchanged),
  // else to the plain app; records the rejected change and the notice, ends
  // the trial and clears the count. Changes this value only; never fails.
  void fallBack(const std::filesystem::path& current, const std::filesystem::path& previous);

  // The state as state.json holds it: pretty-printed, keys sorted, absent
  // fields left out.
  std::string encoded() const;
  // Reads state.json's text; nothing when it does not decode.
  static std::optional<CopyState> decode(std::string_view text);

  // The last-good path: state.json gives state.last-good.json.
  static std::filesystem::path lastGoodPath(const std::filesystem::path& file);
  // Where a damaged state file is set aside: state.json gives state.json.damaged.
  static std::filesystem::path damagedPath(const std::filesystem::path& file);

  bool operator==(const CopyState&) const = default;
};

}  // namespace vesk
