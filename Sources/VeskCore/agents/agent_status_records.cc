#include "VeskCore/agents/agent_status_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/system_error.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/uuid.h"
#include "VeskCore/core/vesk_paths.h"

namespace vesk::AgentStatusRecords {

namespace {

bool isKnownState(std::string_view state) {
  return state == "working" || state == "needs-input" || state == "done" || state == "idle";
}

std::filesystem::path fileFor(std::string_view item, const std::filesystem::path& folder) {
  return folder / (std::string(item) + ".json");
}

// Creates the folder and its missing parents as private folders; an
// existing one is left alone. Fails with the mkdir that failed.
tl::expected<void, SystemError> makeFolder(const std::filesystem::path& folder) {
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(lastSystemError("mkdir", built.string()));
  }
  return {};
}

// Holds the folder's lock file for one read, merge and write. A lock that
// stays taken past kLockWait is given up on, so a hook never hangs.
class FolderLock {
 public:
  // With create false a missing folder is left missing (and nothing is locked).
  explicit FolderLock(const std::filesystem::path& folder, bool create = true) {
    if (create) (void)makeFolder(folder);
    fd_ = UniqueFd(::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) return;
    auto deadline = std::chrono::steady_clock::now() + kLockWait;
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Closing the descriptor releases the lock.

 private:
  UniqueFd fd_;
};

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  auto text = readAll(fd.get(), path.string());
  if (!text) return std::nullopt;
  return std::move(*text);
}

tl::expected<void, SystemError> writeUnlocked(const AgentStatusRecord& record, std::string_view item,
                                              const std::filesystem::path& folder) {
  if (!isPlainID(item)) return {};
  JSONValue::Object o{
      {"state", JSONValue(record.state)},
      {"at", JSONValue::fromDouble(record.at)},
      {"unseen", JSONValue(record.unseen)},
      {"heard", JSONValue(record.heard)},
  };
  if (record.message) o.emplace("message", JSONValue(*record.message));
  if (record.since) o.emplace("since", JSONValue::fromDouble(*record.since));
  auto bytes = JSONValue(std::move(o)).encode();
  if (!bytes) return tl::unexpected(SystemError{"encode", std::string(item), EINVAL});
  if (auto made = makeFolder(folder); !made) return made;
  auto target = fileFor(item, folder);
  std::string name = ".";
  name += item;
  name += ".";
  name += newUUID();
  name += ".tmp";
  auto temporary = folder / name;
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return tl::unexpected(lastSystemError("open", temporary.string()));
  if (auto written = writeAll(fd.get(), *bytes, temporary.string()); !written) {
    ::unlink(temporary.c_str());
    return tl::unexpected(written.error());
  }
  std::optional<SystemError> failed;
  if (::fsync(fd.get()) != 0) {
    failed = lastSystemError("fsync", temporary.string());
  } else if (::rename(temporary.c_str(), target.c_str()) != 0) {
    failed = lastSystemError("rename", target.string());
  }
  if (!failed) return {};
  ::unlink(temporary.c_str());
  return tl::unexpected(std::move(*failed));
}

std::optional<AgentStatusRecord> readUnlocked(std::string_view item, const std::filesystem::path& folder) {
  if (!isPlainID(item)) return std::nullopt;
  auto text = readSmallFile(fileFor(item, folder));
  if (!text) return std::nullopt;
  auto value = JSONValue::decode(*text);
  if (!value || value->kind() != JSONValue::Kind::object) return std::nullopt;
  const auto* state = (*value)["state"];
  const auto* at = (*value)["at"];
  const auto* unseen = (*value)["unseen"];
  const auto* heard = (*value)["heard"];
  if (!state || !state->stringValue() || !at || !at->numberValue() || !unseen || !unseen->boolValue() || !heard ||
      !heard->boolValue()) {
    return std::nullopt;
  }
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

bool isPlainID(std::string_view item) {
  if (item.empty()) return false;
  return std::all_of(item.begin(), item.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

void write(const AgentStatusRecord& record, std::string_view item, const std::filesystem::path& folder) {
  if (!isPlainID(item)) return;
  FolderLock lock(folder);
  (void)writeUnlocked(record, item, folder);
}

std::optional<AgentStatusRecord> read(std::string_view item, const std::filesystem::path& folder) {
  return readUnlocked(item, folder);
}

void remove(std::string_view item, const std::filesystem::path& folder) {
  if (!isPlainID(item)) return;
  FolderLock lock(folder, false);
  ::unlink(fileFor(item, folder).c_str());
}

std::vector<std::string> all(const std::filesystem::path& folder) {
  std::vector<std::string> ids;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return ids;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.size() >= 5 && name.substr(name.size() - 5) == ".json") ids.emplace_back(name.substr(0, name.size() - 5));
  }
  ::closedir(dir);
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
    if (previous && previous->state == "working") {
      record.since = previous->since.value_or(previous->at);
    } else {
      record.since = record.at;
    }
  }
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
  FolderLock lock(folder);
  auto record = missed(state, text("message"), readUnlocked(id, folder), now);
  if (!record) return {};
  return writeUnlocked(*record, id, folder);
}

std::optional<Restored> restored(const AgentStatusRecord& record) {
  if (record.state == "working") return Restored{"working", record.message, record.since.value_or(record.at), false};
  if (record.state == "needs-input") return Restored{"needs-input", record.message, std::nullopt, record.unseen};
  if (record.state == "done" && record.unseen) return Restored{"done", record.message, std::nullopt, true};
  return std::nullopt;
}

}  // namespace vesk::AgentStatusRecords
