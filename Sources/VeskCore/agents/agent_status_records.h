// Per-terminal agent status kept on disk while the app cannot be reached:
// one small JSON file per item in the "agent-status" folder. Any thread; the
// operations that change a file take the lock file in the folder and go
// through GuardedFile, so separate processes merging into one item do not
// lose each other's updates.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/control_message.h"
#include "VeskCore/core/system_error.h"

namespace vesk {

struct AgentStatusRecord {
  std::string state;                   // "working", "needs-input", "done" or "idle"
  std::optional<std::string> message;  // the last message for this state
  double at = 0;                       // seconds since 1970
  std::optional<double> since;         // "working": when the working stretch began
  bool unseen = false;
  bool heard = false;

  bool operator==(const AgentStatusRecord&) const = default;
};

namespace AgentStatusRecords {

using Clock = std::chrono::system_clock;

// "agent-status" in the support folder; creates nothing.
std::filesystem::path directory();

// "lost-agent-events.log" beside that folder: a line for each agent event
// that `vesk hook` could neither hand to the app nor keep, where the person
// finds it (the hooks Vesk installs discard standard error); creates nothing.
std::filesystem::path lostEventsLog();
// The most that log holds; past it, its oldest half goes.
inline constexpr std::size_t kLostEventsLogBytes = 64 * 1024;

// Whether an item id may name a file: not empty, only ASCII letters, digits, "-" and "_".
bool isPlainID(std::string_view item);

// Stores the record as folder/<item>.json (folder 0700, file 0600, replaced
// atomically). Does nothing for an id that is not plain; failures are swallowed.
void write(const AgentStatusRecord& record, std::string_view item, const std::filesystem::path& folder);

// The item's record; nothing for an id that is not plain, a missing or a damaged file.
std::optional<AgentStatusRecord> read(std::string_view item, const std::filesystem::path& folder);

// Deletes the item's file; a missing file or a failed delete is ignored.
void remove(std::string_view item, const std::filesystem::path& folder);

// The ids of every "<id>.json" in the folder, sorted; empty for a missing folder.
std::vector<std::string> all(const std::filesystem::path& folder);

// The record a missed notify leaves; nothing for a state outside the four.
std::optional<AgentStatusRecord> missed(const std::optional<std::string>& state,
                                        const std::optional<std::string>& message,
                                        const std::optional<AgentStatusRecord>& previous, Clock::time_point now);

// Merges a "notify" request that found no app into its item's record; any
// other request, and one naming no plain item or known state, is nothing to
// keep. Fails with the call that failed when the record can't be written
// (the event is lost).
tl::expected<void, SystemError> keepMissed(const ControlRequest& request, const std::filesystem::path& folder,
                                           Clock::time_point now);

// What a tab shows again at start for a record, or nothing.
struct Restored {
  std::string state;
  std::optional<std::string> message;
  std::optional<double> started;  // seconds since 1970
  bool unseen = false;
  bool operator==(const Restored&) const = default;
};
std::optional<Restored> restored(const AgentStatusRecord& record);

// How long a writer waits for another process's lock before it takes the
// folder's own lock instead (and as long again for that one).
inline constexpr std::chrono::milliseconds kLockWait{2000};
// A larger record file is read as damaged (a request's message may be many megabytes).
inline constexpr std::size_t kLargestRecord = 64 << 20;

}  // namespace AgentStatusRecords

}  // namespace vesk
