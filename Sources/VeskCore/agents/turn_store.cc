#include "VeskCore/agents/turn_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/json_value.h"
#include "VeskCore/core/unique_fd.h"

namespace vesk {

namespace {

namespace fs = std::filesystem;

enum class FileState { missing, empty, whole, damaged };

struct Inspection {
  FileState state = FileState::missing;
  std::vector<AgentTurn> turns{};
};

bool onlyBlanks(std::string_view bytes) {
  return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// What lies at the file's place. Whatever cannot be read as a list, but is
// there, counts as damaged: it may still hold the person's turns.
Inspection inspect(const fs::path& file) {
  // Not blocking: a pipe at the place must not hang the app.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return {errno == ENOENT ? FileState::missing : FileState::damaged};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > TurnStore::largestFile) {
    return {FileState::damaged};
  }
  std::string bytes;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {FileState::damaged};
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // It grew while being read.
    if (static_cast<std::int64_t>(bytes.size()) > TurnStore::largestFile) return {FileState::damaged};
  }
  if (onlyBlanks(bytes)) return {FileState::empty};
  auto turns = TurnStore::decoded(bytes);
  if (!turns) return {FileState::damaged};
  return {FileState::whole, std::move(*turns)};
}

// Moves a damaged file out of the way under a name not yet taken; answers
// where it went, or nothing when it could not be moved.
std::optional<fs::path> setAside(const fs::path& file) {
  for (int n = 1; n <= 100; ++n) {
    fs::path kept = file;
    kept += n == 1 ? std::string(".damaged") : ".damaged-" + std::to_string(n);
    struct stat st {};
    if (::lstat(kept.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return std::nullopt;
    if (::rename(file.c_str(), kept.c_str()) == 0) return kept;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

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
  if (found.state != FileState::damaged) return {std::move(found.turns), std::nullopt};
  auto kept = setAside(file_);
  return {{}, kept ? *kept : file_};
}

bool TurnStore::save(const std::vector<AgentTurn>& turns) const {
  auto bytes = encoded(turns);
  if (!bytes) return false;
  // A damaged list that load did not see (or could not move) is kept, not replaced.
  if (inspect(file_).state == FileState::damaged && !setAside(file_)) return false;
  std::error_code ignored;
  if (file_.has_parent_path()) fs::create_directories(file_.parent_path(), ignored);
  return DurableFile::write(*bytes, file_).has_value();
}

}  // namespace vesk
