/*
 * Turns agent events into one small JSON file per item and back, so that an event outlives the
 * moment it could not be delivered. keepMissed is the main path: it checks the request before
 * touching the disk, makes the folder, takes its lock, and inside GuardedFile::change decodes the
 * old record, builds the next one with missed and encodes it. write and remove take the same lock,
 * while read and all work without it. restored then decides what a stored record still has to
 * show.
 */
#include "VeskCore/agents/agent_status_records.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/json_value.h"
#include "VeskCore/core/system_error.h"
#include "VeskCore/core/vesk_paths.h"

namespace vesk::AgentStatusRecords {

namespace {

bool isKnownState(std::string_view state) {
  return state == "working" || state == "needs-input" || state == "done" || state == "idle";
}

// The id goes into the path as it is, so callers must have passed it through isPlainID first; that
// check is what keeps "/" and ".." out of the name.
std::filesystem::path fileFor(std::string_view item, const std::filesystem::path& folder) {
  return folder / (std::string(item) + ".json");
}

// Records are the store's own; a write gives each file this mode, whatever it had.
GuardedFile::Options recordOptions() {
  GuardedFile::Options options;
  options.lockWait = kLockWait;
  options.largest = kLargestRecord;
  options.newFileMode = 0600;
  options.mode = 0600;
  return options;
}

// The folder's lock, held for one read, merge and write. One held past
// kLockWait (its holder stopped) gives way to the folder's own lock, so a
// hook never hangs and its event is still kept: what the stopped holder
// writes later finds the file changed and is merged with it, never written
// over, and the newer event of the two stays.
tl::expected<GuardedFile::Lock, GuardedFile::Failure> lockFolder(const std::filesystem::path& folder) {
  auto lock = GuardedFile::Lock::at(folder / ".lock", kLockWait);
  // Just a wait that ran out moves on to the folder's own lock. Any other failure, such as a
  // missing folder, is returned at once. The two waits add up to at most about 4 seconds.
  if (lock || lock.error().system.code != EWOULDBLOCK) return lock;
  return GuardedFile::Lock::onFolder(folder, kLockWait);
}

std::optional<std::string> encoded(const AgentStatusRecord& record) {
  JSONValue::Object o{
      {"state", JSONValue(record.state)},
      {"at", JSONValue::fromDouble(record.at)},
      {"unseen", JSONValue(record.unseen)},
      {"heard", JSONValue(record.heard)},
  };
  // Absent optional fields are left out, not written as null; decoded accepts both forms.
  if (record.message) o.emplace("message", JSONValue(*record.message));
  if (record.since) o.emplace("since", JSONValue::fromDouble(*record.since));
  auto bytes = JSONValue(std::move(o)).encode();
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Strict on purpose of merging: a missing or wrongly typed required member makes the whole record
// count as absent. The state's text is not compared with the known states here, so an unknown one
// is still returned, and restored gives nothing for it.
std::optional<AgentStatusRecord> decoded(const GuardedFile::Found& found) {
  if (found.state != GuardedFile::Found::State::read) return std::nullopt;
  auto value = JSONValue::decode(found.bytes);
  if (!value || value->kind() != JSONValue::Kind::object) return std::nullopt;
  const auto* state = (*value)["state"];
  const auto* at = (*value)["at"];
  const auto* unseen = (*value)["unseen"];
  const auto* heard = (*value)["heard"];
  if (!state || !state->stringValue() || !at || !at->numberValue() || !unseen || !unseen->boolValue() || !heard ||
      !heard->boolValue()) {
    return std::nullopt;
  }
  // The values follow the declaration order of AgentStatusRecord: state, message, at, since,
  // unseen, heard. Reordering those fields means reordering this list; message and since start
  // absent and are filled in below.
  AgentStatusRecord record{*state->stringValue(), std::nullopt, *at->numberValue(), std::nullopt, *unseen->boolValue(),
                           *heard->boolValue()};
  if (const auto* message = (*value)["message"]; message && !message->isNull()) {
    if (!message->stringValue()) return std::nullopt;
    record.message = *message->stringValue();
  }
  if (const auto* since = (*value)["since"]; since && !since->isNull()) {
    if (!since->numberValue()) return std::nullopt;
    record.since = *since->numberValue();
  }
  return record;
}

}  // namespace

std::filesystem::path directory() { return VeskPaths::supportDirectory() / "agent-status"; }

std::filesystem::path lostEventsLog() { return VeskPaths::supportDirectory() / "lost-agent-events.log"; }

bool isPlainID(std::string_view item) {
  if (item.empty()) return false;
  return std::all_of(item.begin(), item.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

void write(const AgentStatusRecord& record, std::string_view item, const std::filesystem::path& folder) {
  if (!isPlainID(item)) return;
  auto bytes = encoded(record);
  // Encoding comes before the folder is made, so a record that cannot be encoded leaves nothing
  // behind on disk.
  if (!bytes || !GuardedFile::makeFolders(folder, 0700)) return;
  auto lock = lockFolder(folder);
  if (!lock) return;
  (void)GuardedFile::replace(*lock, fileFor(item, folder), *bytes, recordOptions());
}

std::optional<AgentStatusRecord> read(std::string_view item, const std::filesystem::path& folder) {
  if (!isPlainID(item)) return std::nullopt;
  return decoded(GuardedFile::read(fileFor(item, folder), kLargestRecord));
}

void remove(std::string_view item, const std::filesystem::path& folder) {
  if (!isPlainID(item)) return;
  // A missing folder has no lock file to take, and is not made for one.
  auto lock = lockFolder(folder);
  if (!lock) return;
  (void)GuardedFile::remove(*lock, fileFor(item, folder));
}

std::vector<std::string> all(const std::filesystem::path& folder) {
  std::vector<std::string> ids;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return ids;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    // The length check keeps the subtraction from wrapping around on short names. The lock file
    // ".lock" lacks the suffix and is passed over. Ids are not checked here: "a b.json" is listed
    // as "a b", for which read returns nothing.
    if (name.size() >= 5 && name.substr(name.size() - 5) == ".json") ids.emplace_back(name.substr(0, name.size() - 5));
  }
  ::closedir(dir);
  // readdir promises no order, so sorting is what makes the result repeatable.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<AgentStatusRecord> missed(const std::optional<std::string>& state,
                                        const std::optional<std::string>& message,
                                        const std::optional<AgentStatusRecord>& previous, Clock::time_point now) {
  if (!state || !isKnownState(*state)) return std::nullopt;
  AgentStatusRecord record;
  record.state = *state;
  record.at = std::chrono::duration<double>(now.time_since_epoch()).count();
  if (*state == "working") {
    // A run of "working" events keeps its first start. With a previous record at 100 and no since,
    // an event at 160 stores since 100 and at 160, and one at 200 still stores since 100. After
    // any other state the stretch starts anew.
    if (previous && previous->state == "working") {
      record.since = previous->since.value_or(previous->at);
    } else {
      record.since = record.at;
    }
  }
  // Without a message of its own, an event inherits the old one only if the state is the same, so
  // the question of a "needs-input" does not end up under "done".
  if (message) {
    record.message = message;
  } else if (previous && previous->state == *state) {
    record.message = previous->message;
  }
  record.unseen = *state == "needs-input" || *state == "done";
  record.heard = false;
  return record;
}

tl::expected<void, SystemError> keepMissed(const ControlRequest& request, const std::filesystem::path& folder,
                                           Clock::time_point now) {
  // Success here also covers requests that hold nothing to keep; an error means that an event
  // worth keeping was lost.
  if (request.cmd != "notify") return {};
  auto item = request.args.find("item");
  if (item == request.args.end() || !item->second.stringValue()) return {};
  const std::string& id = *item->second.stringValue();
  if (!isPlainID(id)) return {};
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    auto it = request.args.find(key);
    if (it == request.args.end() || !it->second.stringValue()) return std::nullopt;
    return *it->second.stringValue();
  };
  auto state = text("state");
  if (!state || !isKnownState(*state)) return {};
  if (auto made = GuardedFile::makeFolders(folder, 0700); !made) return tl::unexpected(made.error().system);
  auto lock = lockFolder(folder);
  if (!lock) return tl::unexpected(lock.error().system);
  // GuardedFile::change only learns that the file is to be kept, so this flag carries the encoding
  // failure out of the callback.
  bool unencodable = false;
  auto kept = GuardedFile::change(*lock, fileFor(id, folder), recordOptions(), [&](const GuardedFile::Found& found) {
    // A damaged record is the store's own, a cache of events: the new one replaces it.
    const auto previous = decoded(found);
    // The previous record comes from the contents found under the lock, not from an earlier read,
    // so another process's update is part of the merge.
    auto record = missed(state, text("message"), previous, now);
    // An event newer than this one, kept by a writer that came later, stays.
    if (record && previous && previous->at > record->at) return GuardedFile::Decision::keep();
    auto bytes = record ? encoded(*record) : std::nullopt;
    unencodable = record && !bytes;
    return bytes ? GuardedFile::Decision::write(std::move(*bytes)) : GuardedFile::Decision::keep();
  });
  if (unencodable) return tl::unexpected(SystemError{"encode", id, EINVAL});
  // Once in place the record is there for the app, even when the flush of its folder failed.
  if (!kept && !kept.error().committed) return tl::unexpected(kept.error().system);
  return {};
}

std::optional<Restored> restored(const AgentStatusRecord& record) {
  // "working" counts from since, or from at when since is absent, and is not marked unseen.
  // "needs-input" comes back even when already seen, "done" just while unseen, and "idle" gives
  // nothing.
  if (record.state == "working") return Restored{"working", record.message, record.since.value_or(record.at), false};
  if (record.state == "needs-input") return Restored{"needs-input", record.message, std::nullopt, record.unseen};
  if (record.state == "done" && record.unseen) return Restored{"done", record.message, std::nullopt, true};
  return std::nullopt;
}

}  // namespace vesk::AgentStatusRecords
