#include "VeskCore/agents/turn_store.h"

#include <cerrno>
#include <chrono>
#include <system_error>

#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/json_value.h"
#include "VeskCore/core/keyed_merge.h"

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
Inspection inspect(const GuardedFile::Found& found) {
  using State = GuardedFile::Found::State;
  switch (found.state) {
    case State::missing: return {FileState::missing};
    case State::tooLarge:  // larger than any list of ours
    case State::notAFile:  // a folder, a pipe or a device in the file's place
      return {FileState::damaged};
    case State::unreadable:
      return {FileState::unreadable, {}, found.error};
    case State::read: break;
  }
  if (onlyBlanks(found.bytes)) return {FileState::empty};
  auto turns = TurnStore::decoded(found.bytes);
  if (!turns) return {FileState::damaged};
  return {FileState::whole, std::move(*turns)};
}

GuardedFile::Options storeOptions(const FileCalls* calls) {
  GuardedFile::Options options;
  options.lockWait = std::chrono::milliseconds(TurnStore::lockWaitMilliseconds);
  options.largest = static_cast<std::size_t>(TurnStore::largestFile);
  options.makeFolders = 0755;
  options.calls = calls;
  return options;
}

}  // namespace

TurnStore::TurnStore(const TurnStore& other) : file_(other.file_), calls_(other.calls_) {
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
  calls_ = other.calls_;
  base_ = std::move(base);
  return *this;
}

std::vector<AgentTurn> TurnStore::merged(const std::vector<AgentTurn>& base, const std::vector<AgentTurn>& mine,
                                         const std::vector<AgentTurn>& current) {
  // Compared as stored: a date's fraction of a second is not a change.
  return mergedByKey(
      base, mine, current, [](const AgentTurn& turn) { return turn.id; },
      [](const AgentTurn& a, const AgentTurn& b) { return a.stored() == b.stored(); });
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
  const GuardedFile::Options options = storeOptions(calls_);
  Inspection found = inspect(GuardedFile::read(file_, options.largest, options.system()));
  if (found.state == FileState::damaged) {
    // Moved aside only under the lock, and only while it is still the
    // damaged file: a save may have put a whole list in its place meanwhile.
    std::optional<fs::path> kept;
    auto moved = GuardedFile::change(file_, options, [&](const GuardedFile::Found& now) {
      found = inspect(now);
      return found.state == FileState::damaged ? GuardedFile::Decision::movedAside() : GuardedFile::Decision::keep();
    });
    if (moved) kept = moved->setAside;
    if (found.state == FileState::damaged) {
      std::lock_guard guard(baseLock_);
      base_.clear();
      return {{}, kept ? *kept : file_};
    }
  }
  // What the caller now has is what its next save is compared with: no list
  // given, none of the file's turns is the caller's to remove.
  std::lock_guard guard(baseLock_);
  if (found.state == FileState::unreadable) {
    base_.clear();
    return {{}, std::nullopt, std::move(found.error)};
  }
  base_ = found.turns;
  return {std::move(found.turns), std::nullopt};
}

bool TurnStore::save(const std::vector<AgentTurn>& turns) const {
  if (!encoded(turns)) return false;
  std::lock_guard guard(baseLock_);
  // Under the lock the file is read again and the caller's changes merged
  // into it. A damaged list is moved aside, not replaced; a list that could
  // not be read is kept as it is.
  auto saved = GuardedFile::change(file_, storeOptions(calls_), [&](const GuardedFile::Found& now) {
    Inspection found = inspect(now);
    if (found.state == FileState::unreadable) return GuardedFile::Decision::keep();
    // No list of a writer's is there (none, or one set aside): the caller's is all there is.
    const bool listThere = found.state == FileState::whole;
    auto bytes = encoded(merged(listThere ? base_ : std::vector<AgentTurn>{}, turns, found.turns));
    if (!bytes) return GuardedFile::Decision::keep();
    if (found.state == FileState::damaged) return GuardedFile::Decision::replacedAfterSettingAside(std::move(*bytes));
    return GuardedFile::Decision::write(std::move(*bytes));
  });
  // Once the new list is in place it is saved and what the next save is
  // compared with, even when the flush of the folder failed after it.
  const bool inPlace = saved ? saved->written : saved.error().committed;
  if (inPlace) base_ = turns;
  return inPlace;
}

}  // namespace vesk
