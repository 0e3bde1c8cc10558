// The turns file: the app's list of agent turns as one pretty-printed JSON
// array. A damaged file is never lost: it is set aside beside the file and
// the next save starts a new one. A file that merely could not be read is
// neither moved nor written over. Saves from any process or thread take
// turns under the lock file beside it (".<name>.lock"), which also sweeps the
// temporary files a killed save left; a load beside a save sees the old or
// the new list. A save writes only the caller's changes since its store last
// loaded or saved, into what the file holds then, so two app instances
// sharing the file lose none of each other's turns. One store value is for
// one caller's list; its calls may come from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "VeskCore/agents/agent_turn.h"
#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/system_error.h"

namespace vesk {

class TurnStore {
 public:
  // A file larger than this is no list of ours.
  static constexpr std::int64_t largestFile = 64 * 1024 * 1024;

  explicit TurnStore(std::filesystem::path file) : file_(std::move(file)) {}
  // A store whose file steps make these calls (a test's, to fail one).
  TurnStore(std::filesystem::path file, const FileCalls* calls) : file_(std::move(file)), calls_(calls) {}
  // A copy starts from the same list the original last loaded or saved.
  TurnStore(const TurnStore& other);
  TurnStore& operator=(const TurnStore& other);

  const std::filesystem::path& file() const { return file_; }

  struct Loaded {
    std::vector<AgentTurn> turns{};
    // Where a damaged file now lies ("<file>.damaged", or a numbered
    // ".damaged-N" when that is taken; the file itself when it could not be
    // moved). Absent when the file was whole, missing or empty.
    std::optional<std::filesystem::path> damaged{};
    // Why the file could not be read (no access, no descriptor left, a failed
    // read): it is left as it is. Absent when it was read or is missing.
    std::optional<SystemError> unreadable{};
    bool operator==(const Loaded&) const = default;
  };

  // The list kept in the file; empty for a missing or empty file. What was
  // read but is not a whole list (any element malformed, any date in another
  // form, too large, not a regular file) gives an empty list and is set aside
  // and reported as damaged. A file that could not be read gives an empty
  // list and the reason, and stays where it is. A damaged file is moved
  // aside under the file's lock, and only when it is still damaged there:
  // a save that replaced it meanwhile is read instead.
  [[nodiscard]] Loaded load() const;

  // How long a save waits for another one to let go of the file's lock.
  static constexpr int lockWaitMilliseconds = 10'000;

  // Writes the caller's changes to the list atomically, making missing
  // folders, under the file's lock (not had within lockWaitMilliseconds:
  // nothing is written). The changes are taken against the list this store
  // last loaded or saved (its base; none yet: an empty list), turn by turn
  // by id, and made to the list the file holds now: a turn the caller added
  // or changed is written as the caller has it (the last save wins a turn
  // both changed), one it removed is removed (a removal wins over the other
  // writer's change, whichever saved first), and every other turn of the
  // file stays as the file has it (an id it holds twice too), in the file's order, new turns after it
  // in the caller's order. A missing, empty or damaged file holds no
  // writer's list: the caller's whole list is written. The caller's list
  // becomes the base. The
  // temporary files of killed saves are removed first. A damaged file at the
  // place is first set aside; when it cannot be, nothing is written. Nothing
  // is written over a file that could not be read either: it may hold turns
  // the caller never saw. Other failures leave the previous file in place.
  // Answers whether the list was written: once it is in place it is saved,
  // and the base, even when the flush of its folder failed after it.
  [[nodiscard]] bool save(const std::vector<AgentTurn>& turns) const;

  // The list's bytes: pretty-printed, members sorted, slashes plain.
  static std::optional<std::string> encoded(const std::vector<AgentTurn>& turns);
  // The list of a file's bytes; nothing when any part is malformed.
  static std::optional<std::vector<AgentTurn>> decoded(std::string_view bytes);

  // The list a save of `mine`, made against `base`, leaves when the file
  // holds `current` (as save describes).
  static std::vector<AgentTurn> merged(const std::vector<AgentTurn>& base, const std::vector<AgentTurn>& mine,
                                       const std::vector<AgentTurn>& current);

 private:
  std::filesystem::path file_;
  const FileCalls* calls_ = nullptr;
  mutable std::mutex baseLock_;
  mutable std::vector<AgentTurn> base_{};
};

}  // namespace vesk
