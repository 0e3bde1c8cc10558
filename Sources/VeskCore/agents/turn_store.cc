#include "VeskCore/agents/turn_store.h"

#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <system_error>

#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/json_value.h"
#include "VeskCore/core/lock_file.h"
#include "VeskCore/core/small_file.h"

namespace vesk {

namespace {

namespace fs = std::filesystem;

enum class FileState { missing, empty, whole, damaged, unreadable };

struct Inspection {
  FileState state = FileState::missing;
  std::vector<AgentTurn> turns{};
  std::optional<SystemError> error{};
};

bool onlyBlanks(std::string_view bytes) {
  return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// What lies at the file's place. What was read but is no list, yet is there,
// counts as damaged: it may still hold the person's turns. A read the system
// refused or failed says nothing about the file, which stays as it is.
Inspection inspect(const fs::path& file) {
  auto read = readSmallFile(file, static_cast<std::size_t>(TurnStore::largestFile));
  if (!read) {
    switch (read.error().code) {
      case ENOENT: return {FileState::missing};
      case EFBIG:   // larger than any list of ours
      case EISDIR:  // a folder, a pipe or a device in the file's place
      case EINVAL: return {FileState::damaged};
      default: return {FileState::unreadable, {}, read.error()};
    }
  }
  const std::string& bytes = *read;
  if (onlyBlanks(bytes)) return {FileState::empty};
  auto turns = TurnStore::decoded(bytes);
  if (!turns) return {FileState::damaged};
  return {FileState::whole, std::move(*turns)};
}

// Removes the temporary files DurableFile made for the file and a killed
// save left; the caller holds the file's lock.
void sweepTemporaries(const fs::path& file) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const std::string name = file.filename().string();
  std::error_code error;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator entries(folder, error), end; !error && entries != end; entries.increment(error)) {
    if (DurableFile::isTemporaryName(entries->path().filename().string(), name)) doomed.push_back(entries->path());
  }
  for (const fs::path& path : doomed) fs::remove(path, error);
}

// The first turn of each id in a list.
std::map<std::string, const AgentTurn*> byID(const std::vector<AgentTurn>& turns) {
  std::map<std::string, const AgentTurn*> found;
  for (const AgentTurn& turn : turns) found.emplace(turn.id, &turn);
  return found;
}

}  // namespace

TurnStore::TurnStore(const TurnStore& other) : file_(other.file_) {
  std::lock_guard guard(other.baseLock_);
  base_ = other.base_;
}

TurnStore& TurnStore::operator=(const TurnStore& other) {
  if (this == &other) return *this;
  std::vector<AgentTurn> base;
  {
    std::lock_guard guard(other.baseLock_);
    base = other.base_;
  }
  std::lock_guard guard(baseLock_);
  file_ = other.file_;
  base_ = std::move(base);
  return *this;
}

std::vector<AgentTurn> TurnStore::merged(const std::vector<AgentTurn>& base, const std::vector<AgentTurn>& mine,
                                         const std::vector<AgentTurn>& current) {
  const auto before = byID(base);
  const auto now = byID(mine);
  // Compared as stored: a date's fraction of a second is not a change.
  auto changed = [&](const std::string& id) {
    auto old = before.find(id);
    return old == before.end() || old->second->stored() != now.at(id)->stored();
  };
  std::vector<AgentTurn> result;
  std::set<std::string> placed;
  for (const AgentTurn& turn : current) {
    auto own = now.find(turn.id);
    if (own == now.end()) {
      // Removed by the caller, or none of the caller's.
      if (!before.contains(turn.id)) result.push_back(turn);
      continue;
    }
    if (placed.contains(turn.id)) {
      // The file holds the id again: left as it is unless the caller changed the id's turn.
      if (!changed(turn.id)) result.push_back(turn);
      continue;
    }
    placed.insert(turn.id);
    result.push_back(changed(turn.id) ? *own->second : turn);
  }
  for (const AgentTurn& turn : mine) {
    // One the file no longer holds was removed by the other writer, changed here or not.
    if (placed.contains(turn.id) || before.contains(turn.id)) continue;
    placed.insert(turn.id);
    result.push_back(turn);
  }
  return result;
}

std::optional<std::string> TurnStore::encoded(const std::vector<AgentTurn>& turns) {
  JSONValue::Array list;
  list.reserve(turns.size());
  for (const AgentTurn& turn : turns) list.push_back(turn.stored());
  auto bytes = JSONValue(std::move(list)).encode({.pretty = true, .escapeSlashes = false});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::vector<AgentTurn>> TurnStore::decoded(std::string_view bytes) {
  auto value = JSONValue::decode(bytes);
  if (!value) return std::nullopt;
  const JSONValue::Array* list = value->arrayValue();
  if (list == nullptr) return std::nullopt;
  std::vector<AgentTurn> turns;
  turns.reserve(list->size());
  for (const JSONValue& element : *list) {
    auto turn = AgentTurn::fromStored(element);
    if (!turn) return std::nullopt;
    turns.push_back(std::move(*turn));
  }
  return turns;
}

TurnStore::Loaded TurnStore::load() const {
  Inspection found = inspect(file_);
  // What the caller now has is what its next save is compared with: no list
  // given, none of the file's turns is the caller's to remove.
  std::lock_guard guard(baseLock_);
  if (found.state == FileState::unreadable) {
    base_.clear();
    return {{}, std::nullopt, std::move(found.error)};
  }
  if (found.state != FileState::damaged) {
    base_ = found.turns;
    return {std::move(found.turns), std::nullopt};
  }
  base_.clear();
  auto kept = setAsideDamaged(file_);
  return {{}, kept ? *kept : file_};
}

bool TurnStore::save(const std::vector<AgentTurn>& turns) const {
  if (!encoded(turns)) return false;
  std::error_code ignored;
  if (file_.has_parent_path()) fs::create_directories(file_.parent_path(), ignored);
  // Saves take turns; every save writes only under the lock, so a temporary
  // file found under it was left by a save that was killed.
  auto lock = LockFile::held(LockFile::beside(file_), std::chrono::milliseconds(lockWaitMilliseconds));
  if (!lock) return false;
  sweepTemporaries(file_);
  // A damaged list that load did not see (or could not move) is kept, not
  // replaced; so is a list that could not be read.
  Inspection found = inspect(file_);
  if (found.state == FileState::unreadable) return false;
  if (found.state == FileState::damaged && !setAsideDamaged(file_)) return false;
  std::lock_guard guard(baseLock_);
  // No list of a writer's is there (none, or one set aside): the caller's is all there is.
  const bool listThere = found.state == FileState::whole;
  auto bytes = encoded(merged(listThere ? base_ : std::vector<AgentTurn>{}, turns, found.turns));
  if (!bytes || !DurableFile::write(*bytes, file_)) return false;
  base_ = turns;
  return true;
}

}  // namespace vesk
