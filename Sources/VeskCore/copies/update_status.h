// The one record of an update being got ready (your-vesk/updates/status.json):
// the new release, how far the work has come, what became of each personal
// change, and the one-line texts the app and the update commands show.
// Rewritten whole after every step. A status that can't be read counts as no
// update. Plain value; load and save are plain file operations; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/system_error.h"

namespace vesk {

// Made with the four given fields, the rest at their defaults:
// UpdateStatus{.version = "1.4.0", .newRelease = c, .phase = p, .app = path}.
struct UpdateStatus {
  enum class Phase { waiting, replaying, building, checking, needsRepair, ready, failed };

  // One personal change, with the reason it needs repair or was left out.
  struct Named {
    std::string id;
    std::string sentence;
    std::optional<std::string> why = std::nullopt;
    bool operator==(const Named&) const = default;
  };

  std::string version;     // the new release's version
  std::string newRelease;  // its source commit, "unknown" when it names none
  Phase phase = Phase::waiting;
  std::string app;  // the new app waiting to be installed
  // Why it failed, or why it waits and what to do; shown instead of the
  // failure or waiting line.
  std::optional<std::string> message = std::nullopt;
  std::vector<Named> carried = {};      // came along as they were
  std::vector<Named> repaired = {};     // mended to fit
  std::vector<Named> needsRepair = {};  // waiting to be mended
  std::vector<Named> leftOut = {};      // left out of this update, kept off
  std::vector<Named> retired = {};      // the release does them itself now
  std::optional<std::string> notes = std::nullopt;  // release notes, at most 4000 characters
  std::optional<bool> sameVersion = std::nullopt;   // a new build of the installed version
  std::optional<std::string> installFailedAt = std::nullopt;

  bool operator==(const UpdateStatus&) const = default;

  // <support>/your-vesk/updates/status.json.
  static std::filesystem::path file();

  // The status in the file; nothing when it can't be read or doesn't decode
  // (every list is required; an unknown phase fails).
  static std::optional<UpdateStatus> load(const std::filesystem::path& from);
  // Makes the folder, then writes durably; fails with the folder's or the write's error.
  tl::expected<void, SystemError> save(const std::filesystem::path& to) const;

  // Pretty-printed, keys sorted, "/" written as "\/", absent optionals left out.
  std::string encoded() const;
  static std::optional<UpdateStatus> decode(std::string_view text);

  static const char* phaseName(Phase phase);
  static std::optional<Phase> phaseNamed(std::string_view name);

  // "Vesk 1.4.0", or "A new build of Vesk" for the same version (English).
  std::string name() const;
  // "Vesk 1.4.0", or "the new build of Vesk" (English).
  std::string inSentence() const;
  // The same in the interface language.
  std::string shownName() const;
  std::string shownInSentence() const;
  // Where the update stands, in one sentence, by phase.
  std::string line() const;
  // The detail under a ready update; empty when there is none.
  std::string readyDetail() const;

  // The changes' sentences in curly quotes, as one list of the interface language.
  static std::string names(const std::vector<Named>& changes);

 private:
  std::string readyAfterChanges() const;
  std::string retiredLine() const;
};

}  // namespace vesk
