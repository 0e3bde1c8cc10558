#include "VeskCore/workspace/workspace_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/l10n.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/workspace/workspace_store_files.h"

namespace vesk {

namespace fs = std::filesystem;
using namespace WorkspaceStoreFiles;

std::string WorkspaceStoreFailure::description() const {
  switch (kind) {
    case Kind::newerFormat:
      return L10n::display("A newer Vesk saved these workspaces, so this one won't save over them.");
    case Kind::system:
      return system.description();
    case Kind::encoding:
      return message;
  }
  return message;
}

namespace {

// Which file a path held when it was looked at: a replacement or a rewrite changes it.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;  // nanoseconds
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

}  // namespace

struct WorkspaceStore::Shared {
  // Set by a damaged load: layout files the snapshot does not name may be
  // the only record of workspaces that were lost with a damaged index.
  std::atomic<bool> keepStrayLayouts{false};

  // The files the last load read whole, with their bytes: saving the same
  // bytes to a file that is still the one read writes nothing, so a store
  // loaded and saved unchanged is not rewritten.
  std::mutex foundLock;
  std::map<std::string, std::pair<std::string, FileStamp>> found;

  void remember(const std::filesystem::path& path, std::string bytes, FileStamp stamp) {
    std::lock_guard guard(foundLock);
    found[path.string()] = {std::move(bytes), stamp};
  }

  bool unchangedSinceLoad(const std::filesystem::path& path, std::string_view bytes) {
    std::lock_guard guard(foundLock);
    auto entry = found.find(path.string());
    if (entry == found.end()) return false;
    struct stat st {};
    if (entry->second.first == bytes && ::stat(path.c_str(), &st) == 0 && stampOf(st) == entry->second.second) {
      return true;
    }
    // Written now, so what the load read no longer counts.
    found.erase(entry);
    return false;
  }
};

namespace {

constexpr std::string_view kIndex = "workspaces.json";
constexpr std::string_view kLayouts = "layouts";
constexpr std::string_view kLastGood = "last-good";
constexpr std::string_view kLastGoodStaging = "last-good.new";
constexpr std::string_view kCorruptIndexStem = "workspaces.corrupt";
constexpr std::string_view kCorruptLayouts = "layouts.corrupt";
constexpr std::string_view kCorruptLayoutSuffix = ".layout.corrupt.json";
// The commit point of a save: the staged files it puts in place.
constexpr std::string_view kJournal = "saving.json";
constexpr std::int64_t kJournalVersion = 1;

// No store file is read past this size; a larger one is damage.
constexpr off_t kMaxFileBytes = 64 * 1024 * 1024;

// How many copies of different damaged indexes are kept at most.
constexpr int kCorruptIndexCopies = 9;

// Files are written and read by this many threads at most: flushes to the
// disk made side by side share the file system's journal commits.
constexpr unsigned kThreads = 8;

// step(i) for every i below count, on up to kThreads threads (the calling one
// among them); returns when every step has run.
template <class Step>
void inParallel(std::size_t count, const Step& step) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) step(i);
  };
  auto threads = static_cast<unsigned>(std::min<std::size_t>(kThreads, count));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
}

fs::path layoutPath(const fs::path& directory, std::string_view id) {
  return directory / kLayouts / (std::string(id) + ".json");
}

// A store file as found on disk.
struct StoredFile {
  enum class State {
    missing,
    read,
    damaged,     // inspected, and no store file: too large, or a pipe or a device in its place
    unreadable,  // could not be inspected (no permission, a failed read) or a folder in its place
  };
  State state = State::missing;
  std::string bytes{};
  SystemError error{};
  bool regular = false;  // a regular file: its bytes are the person's, to keep
  FileStamp stamp{};     // read: the file the bytes came from
};

StoredFile readStored(const fs::path& path, const FileCalls& calls = systemFileCalls()) {
  using State = StoredFile::State;
  using Found = GuardedFile::Found;
  Found found = GuardedFile::read(path, static_cast<std::size_t>(kMaxFileBytes), calls);
  switch (found.state) {
    case Found::State::missing: return {};
    case Found::State::unreadable: return {State::unreadable, {}, found.error};
    case Found::State::notAFile:
      if (S_ISDIR(found.mode)) return {State::unreadable, {}, SystemError{"read", path.string(), EISDIR}};
      return {State::damaged, {}, SystemError{"read", path.string(), EINVAL}};
    case Found::State::tooLarge: return {State::damaged, {}, SystemError{"read", path.string(), EFBIG}, true};
    case Found::State::read: break;
  }
  const FileStamp stamp{found.device, found.inode, found.size,
                        found.modified.tv_sec * 1'000'000'000LL + found.modified.tv_nsec};
  return {State::read, std::move(found.bytes), {}, true, stamp};
}

// The folder's lock, held by a load or a save, with the calls its file steps make.
struct Guard {
  const GuardedFile::Lock& lock;
  GuardedFile::Options files;

  const FileCalls& calls() const { return files.system(); }
};

template <class T>
std::optional<T> decoded(const StoredFile& file) {
  if (file.state != StoredFile::State::read) return std::nullopt;
  auto value = JSONValue::decode(file.bytes);
  if (!value) return std::nullopt;
  auto typed = T::fromJSON(*value);
  if (!typed) return std::nullopt;
  return std::move(*typed);
}

// Copies a regular file to `to` through a new file beside it, flushed and
// renamed, so `to` holds the old copy or the whole new one.
tl::expected<void, SystemError> copyFile(const Guard& guard, const fs::path& from, const fs::path& to) {
  auto copy = GuardedFile::stageCopy(guard.lock, from, to, /*keepTimes=*/false, guard.files);
  if (!copy) return tl::unexpected(copy.error().system);
  if (auto placed = GuardedFile::place(guard.lock, *copy, guard.files); !placed) {
    return tl::unexpected(placed.error().system);
  }
  return {};
}

// Fills `buffer` from the descriptor; answers how much was read, less only at
// the end, or -1 on a failed read.
ssize_t readFull(int fd, std::vector<char>& buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(filled);
}

// Whether two regular files hold the same bytes; read a piece at a time, so
// a file of any size compares in little memory.
bool sameBytes(const fs::path& a, const fs::path& b) {
  UniqueFd first(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  UniqueFd second(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  struct stat sa {}, sb {};
  if (!first || !second || ::fstat(first.get(), &sa) != 0 || ::fstat(second.get(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  std::vector<char> x(1 << 20), y(1 << 20);
  for (;;) {
    ssize_t n = readFull(first.get(), x), m = readFull(second.get(), y);
    if (n < 0 || n != m) return false;
    if (!std::equal(x.begin(), x.begin() + n, y.begin())) return false;
    if (n < static_cast<ssize_t>(x.size())) return true;
  }
}

// The names of a folder's entries; nothing when it cannot be listed.
std::optional<std::vector<std::string>> entriesOf(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

bool isRegularFile(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The state before the damage, refreshed: "workspaces.json" and the layout
// files copied into a staging folder, flushed, and swapped in whole. Any
// failure leaves the old copy and removes the staging folder.
void keepLastGood(const Guard& guard, const fs::path& directory) {
  const fs::path staging = directory / kLastGoodStaging;
  const fs::path target = directory / kLastGood;
  const FileCalls& calls = guard.calls();
  auto fail = [&] { (void)GuardedFile::removeTree(guard.lock, staging, calls); };

  if (!GuardedFile::removeTree(guard.lock, staging, calls) || !GuardedFile::makeFolders(staging, 0755, calls)) {
    return fail();
  }
  if (!copyFile(guard, directory / kIndex, staging / kIndex)) return fail();
  const fs::path layouts = directory / kLayouts;
  if (isDirectory(layouts)) {
    auto names = entriesOf(layouts);
    if (!names || !GuardedFile::makeFolders(staging / kLayouts, 0755, calls)) return fail();
    // Only layout files: a leftover temporary file or anything else is not copied.
    std::erase_if(*names,
                  [&](const std::string& name) { return name.starts_with(".") || !isRegularFile(layouts / name); });
    std::atomic<bool> copied{true};
    inParallel(names->size(), [&](std::size_t i) {
      if (copied && !copyFile(guard, layouts / (*names)[i], staging / kLayouts / (*names)[i])) copied = false;
    });
    if (!copied || !GuardedFile::flushFolder(staging / kLayouts, calls)) return fail();
  }
  if (!GuardedFile::flushFolder(staging, calls)) return fail();

  std::error_code ignored;
  if (fs::exists(fs::symlink_status(target, ignored))) {
    if (!GuardedFile::exchange(guard.lock, target, staging, calls)) return fail();
    // The staging name now holds the old copy.
    (void)GuardedFile::removeTree(guard.lock, staging, calls);
  } else if (!GuardedFile::rename(guard.lock, staging, target, calls)) {
    return fail();
  }
  (void)GuardedFile::flushFolder(directory, calls);
}

// True when the folder is missing, dated in the future, or older than `age`.
bool lastGoodDue(const fs::path& folder, std::chrono::seconds age) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return true;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  double elapsed =
      static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) + static_cast<double>(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
  // A date in the future says the clock moved: the copy's age is unknown.
  if (elapsed < 0) return true;
  return elapsed > static_cast<double>(age.count());
}

// A damaged layout file's bytes kept beside the store; failures are ignored,
// the damaged file itself stays where it is.
void setAside(const Guard& guard, const fs::path& damaged, const fs::path& copy) {
  (void)copyFile(guard, damaged, copy);
}

fs::path corruptIndexCopy(const fs::path& directory, int n) {
  if (n == 1) return directory / (std::string(kCorruptIndexStem) + ".json");
  return directory / (std::string(kCorruptIndexStem) + "-" + std::to_string(n) + ".json");
}

// Keeps a copy of the damaged index (a regular file) before anything may
// replace it. A copy holding the same bytes is enough; otherwise it goes to
// the first free name of "workspaces.corrupt.json", "workspaces.corrupt-2.json"
// and so on, so the copy of an earlier, different damage is never written
// over; when every name is taken, the newest copy gives way and the first
// ones stay. The index itself is left as it is.
tl::expected<void, SystemError> keepDamagedIndex(const Guard& guard, const fs::path& directory) {
  const fs::path index = directory / kIndex;
  std::optional<fs::path> target;
  for (int n = 1; n <= kCorruptIndexCopies; ++n) {
    fs::path copy = corruptIndexCopy(directory, n);
    struct stat st {};
    if (::lstat(copy.c_str(), &st) != 0) {
      if (errno != ENOENT) continue;
      target = std::move(copy);
      break;
    }
    // Something else by that name is not ours to replace.
    if (!S_ISREG(st.st_mode)) continue;
    if (sameBytes(index, copy)) return {};
    target = std::move(copy);
  }
  if (!target) return tl::unexpected(SystemError{"open", corruptIndexCopy(directory, 1).string(), EEXIST});
  return copyFile(guard, index, *target);
}

fs::path corruptLayoutsCopy(const fs::path& directory, int n) {
  if (n == 1) return directory / kCorruptLayouts;
  return directory / (std::string(kCorruptLayouts) + "-" + std::to_string(n));
}

// The entries under a folder, by path relative to it, each a regular file,
// a folder or something else; nothing when it cannot be listed whole.
std::optional<std::map<std::string, fs::file_type>> treeUnder(const fs::path& folder) {
  std::map<std::string, fs::file_type> tree;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, error), end;
  for (; !error && it != end; it.increment(error)) {
    // Only files and folders are copied aside, so only they are compared.
    const fs::file_type type = it->symlink_status(error).type();
    if (type == fs::file_type::regular || type == fs::file_type::directory) {
      tree[fs::relative(it->path(), folder).string()] = type;
    }
  }
  if (error) return std::nullopt;
  return tree;
}

// Whether two folders hold the same names and their files the same bytes.
bool sameFolder(const fs::path& a, const fs::path& b) {
  auto first = treeUnder(a), second = treeUnder(b);
  if (!first || !second || *first != *second) return false;
  for (const auto& [name, type] : *first) {
    if (type == fs::file_type::regular && !sameBytes(a / name, b / name)) return false;
  }
  return true;
}

// Keeps a copy of the layout folder a damaged index came with, as
// keepDamagedIndex keeps the index: a copy holding the same files is enough;
// else the first free name of "layouts.corrupt", "layouts.corrupt-2" and so
// on, the newest copy giving way when every name is taken. Failures are
// ignored: the layout files themselves stay where they are.
// A copy of a folder's files and folders (nothing else), made beside them.
bool copyTree(const Guard& guard, const fs::path& from, const fs::path& to) {
  if (!GuardedFile::makeFolders(to, 0755, guard.calls())) return false;
  for (const std::string& name : entriesOf(from).value_or(std::vector<std::string>{})) {
    if (isDirectory(from / name)) {
      if (!copyTree(guard, from / name, to / name)) return false;
    } else if (isRegularFile(from / name) && !copyFile(guard, from / name, to / name)) {
      return false;
    }
  }
  return true;
}

void keepDamagedLayouts(const Guard& guard, const fs::path& directory) {
  const fs::path layouts = directory / kLayouts;
  if (!isDirectory(layouts)) return;
  std::optional<fs::path> target;
  for (int n = 1; n <= kCorruptIndexCopies; ++n) {
    fs::path copy = corruptLayoutsCopy(directory, n);
    struct stat st {};
    if (::lstat(copy.c_str(), &st) != 0) {
      if (errno != ENOENT) continue;
      target = std::move(copy);
      break;
    }
    // Something else by that name is not ours to replace.
    if (!S_ISDIR(st.st_mode)) continue;
    if (sameFolder(layouts, copy)) return;
    target = std::move(copy);
  }
  if (!target) return;
  if (GuardedFile::removeTree(guard.lock, *target, guard.calls())) (void)copyTree(guard, layouts, *target);
}

struct ReadResult {
  WorkspaceStore::Snapshot snapshot;
  bool damaged = false;
  std::vector<std::pair<fs::path, StoredFile>> whole;  // the layout files that read and decoded
};

// The workspaces of an index, each from its layout file in `directory`. A
// layout file that is missing, or does not read or decode, is damage: one
// that exists is set aside, and its copy in `fallback` stands in.
ReadResult readWorkspaces(const fs::path& directory, const Index& index, const std::optional<fs::path>& fallback,
                          const Guard* guard) {
  const std::size_t count = index.workspaces.size();
  std::vector<std::optional<Workspace>> workspaces(count);
  std::vector<std::optional<StoredFile>> whole(count);
  std::atomic<bool> damaged{false};
  inParallel(count, [&](std::size_t i) {
    const IndexEntry& entry = index.workspaces[i];
    Workspace workspace = fresh(entry);
    if (WorkspaceStore::isFileName(entry.id)) {
      const fs::path path = layoutPath(directory, entry.id);
      StoredFile file = readStored(path, guard ? guard->calls() : systemFileCalls());
      if (std::optional<LayoutFile> layout = decoded<LayoutFile>(file)) {
        apply(workspace, *layout);
        whole[i] = std::move(file);
      } else {
        // A listed layout that is gone lost the workspace's tabs as surely as garbage does.
        damaged = true;
        if (file.state != StoredFile::State::missing && guard) {
          setAside(*guard, path, directory / (entry.id + std::string(kCorruptLayoutSuffix)));
        }
        if (fallback) {
          if (auto kept = decoded<LayoutFile>(readStored(layoutPath(*fallback, entry.id)))) apply(workspace, *kept);
        }
      }
    }
    workspaces[i] = std::move(workspace);
  });

  ReadResult result;
  result.damaged = damaged;
  result.snapshot.activeID = index.activeID;
  result.snapshot.windows = index.windows.value_or(std::vector<SavedWindow>{});
  result.snapshot.workspaces.reserve(count);
  for (auto& w : workspaces) result.snapshot.workspaces.push_back(std::move(*w));
  for (std::size_t i = 0; i < count; ++i) {
    if (whole[i]) result.whole.emplace_back(layoutPath(directory, index.workspaces[i].id), std::move(*whole[i]));
  }
  return result;
}

// The file a temporary name is written for: "." + name + "." + 8 hexadecimal
// digits + ".tmp", as durable writes and copies name them; nothing for any
// other name.
std::optional<std::string_view> temporaryTarget(std::string_view name) {
  constexpr std::size_t kTail = std::string_view(".01234567.tmp").size();
  if (name.size() <= 1 + kTail || !name.starts_with('.') || !name.ends_with(".tmp") ||
      name[name.size() - kTail] != '.') {
    return std::nullopt;
  }
  for (char c : name.substr(name.size() - kTail + 1, 8)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return name.substr(1, name.size() - 1 - kTail);
}

// Removes what saves and copies cut short left: temporaries of the index, of
// the corrupt copies beside it and of the layout files. Only under the
// store's lock, when no live save can own one.
void sweepTemporaries(const Guard& guard, const fs::path& directory) {
  for (const auto& name : entriesOf(directory).value_or(std::vector<std::string>{})) {
    auto target = temporaryTarget(name);
    if (!target) continue;
    const bool ours = *target == kIndex || *target == kJournal ||
                      (target->starts_with(kCorruptIndexStem) && target->ends_with(".json")) ||
                      target->ends_with(kCorruptLayoutSuffix);
    if (ours && isRegularFile(directory / name)) (void)GuardedFile::remove(guard.lock, directory / name, guard.calls());
  }
  const fs::path layouts = directory / kLayouts;
  for (const auto& name : entriesOf(layouts).value_or(std::vector<std::string>{})) {
    auto target = temporaryTarget(name);
    if (target && target->ends_with(".json") && isRegularFile(layouts / name)) {
      (void)GuardedFile::remove(guard.lock, layouts / name, guard.calls());
    }
  }
}

// Whether the file at `path` holds exactly these bytes now.
bool holds(const fs::path& path, std::string_view bytes) {
  StoredFile file = readStored(path);
  return file.state == StoredFile::State::read && file.bytes == bytes;
}

tl::expected<std::string, WorkspaceStore::Failure> encoded(const JSONValue& value) {
  auto text = value.encode(kWriting);
  if (!text) return tl::unexpected(WorkspaceStore::Failure::encoding(text.error().description()));
  return std::move(*text);
}

using Step = std::function<void(std::string_view)>;

void stepped(const Step& step, std::string_view name) {
  if (step) step(name);
}

// One file of a save: its name in the store ("workspaces.json" or
// "layouts/<id>.json") and the temporary beside its place holding its bytes.
struct JournalEntry {
  std::string file;
  std::string staged;
};

// Where a store file named in a journal lies; nothing for a name that is no
// index or layout file.
std::optional<fs::path> journalTarget(const fs::path& directory, std::string_view file) {
  if (file == kIndex) return directory / kIndex;
  const std::string prefix = std::string(kLayouts) + "/";
  if (!file.starts_with(prefix) || !file.ends_with(".json")) return std::nullopt;
  std::string_view id = file.substr(prefix.size(), file.size() - prefix.size() - std::string_view(".json").size());
  if (!WorkspaceStore::isFileName(id)) return std::nullopt;
  return layoutPath(directory, id);
}

std::string journalText(const std::vector<JournalEntry>& entries) {
  JSONValue::Array files;
  for (const JournalEntry& entry : entries) {
    files.push_back(JSONValue(JSONValue::Object{{"file", JSONValue(entry.file)}, {"staged", JSONValue(entry.staged)}}));
  }
  JSONValue::Object journal{{"version", JSONValue(kJournalVersion)}, {"files", JSONValue(std::move(files))}};
  return JSONValue(std::move(journal)).encode(kWriting).value_or(std::string());
}

// The entries of a journal's text; nothing unless every entry names a store
// file and a temporary name made for that very file, and no place is named
// twice (by one name or through links).
std::optional<std::vector<JournalEntry>> journalEntries(const fs::path& directory, std::string_view text) {
  auto value = JSONValue::decode(text);
  if (!value || value->kind() != JSONValue::Kind::object) return std::nullopt;
  const JSONValue* version = (*value)["version"];
  const JSONValue* files = (*value)["files"];
  if (!version || version->intValue() != kJournalVersion || !files || !files->arrayValue()) return std::nullopt;
  std::vector<JournalEntry> entries;
  std::set<std::string> places;
  for (const JSONValue& element : *files->arrayValue()) {
    if (element.kind() != JSONValue::Kind::object) return std::nullopt;
    const JSONValue* file = element["file"];
    const JSONValue* staged = element["staged"];
    if (!file || !file->stringValue() || !staged || !staged->stringValue()) return std::nullopt;
    auto target = journalTarget(directory, *file->stringValue());
    if (!target) return std::nullopt;
    const fs::path place = DurableFile::resolved(*target);
    if (!DurableFile::isTemporaryName(*staged->stringValue(), place.filename().string()) ||
        !places.insert(place.string()).second) {
      return std::nullopt;
    }
    entries.push_back({*file->stringValue(), *staged->stringValue()});
  }
  return entries;
}

// How finishing a journal went. `stuck`: a rename or a flush failed, the
// journal stays for the next try. `unplaced`: a staged file whose place
// holds a folder, which no rename ever replaces; it is dropped, so the
// journal still ends.
struct Finished {
  std::optional<SystemError> stuck;
  std::optional<SystemError> unplaced;
};

// Finishes the save whose journal is in place: every staged file it names
// that is still there is renamed to its place, their folders flushed, then
// the journal is removed. A staged file that is gone was renamed before. A
// journal that does not read whole is none of a save's (each is put in place
// whole) and is removed.
Finished finishSave(const Guard& guard, const fs::path& directory, const Step& step) {
  const FileCalls& calls = guard.calls();
  const fs::path journal = directory / kJournal;
  StoredFile found = readStored(journal, calls);
  if (found.state == StoredFile::State::missing) return {};
  if (found.state == StoredFile::State::unreadable) return {found.error, std::nullopt};
  auto entries = found.state == StoredFile::State::read ? journalEntries(directory, found.bytes) : std::nullopt;
  if (!entries) {
    if (found.regular) (void)GuardedFile::remove(guard.lock, journal, calls);
    return {};
  }
  // Every staged name is judged before any is renamed: saves stage regular
  // files only, so anything else by such a name makes the journal none of a
  // save's; one that cannot be looked at keeps the journal for the next try.
  struct Placing {
    fs::path staged;
    fs::path target;
  };
  std::vector<Placing> placings;
  std::set<fs::path> folders;
  for (const JournalEntry& entry : *entries) {
    const fs::path target = DurableFile::resolved(*journalTarget(directory, entry.file));
    const fs::path staged = target.parent_path() / entry.staged;
    folders.insert(target.parent_path());
    struct stat st {};
    if (::lstat(staged.c_str(), &st) != 0) {
      if (errno != ENOENT) return {lastSystemError("lstat", staged.string()), std::nullopt};
      continue;  // renamed before
    }
    if (!S_ISREG(st.st_mode)) {
      if (found.regular) (void)GuardedFile::remove(guard.lock, journal, calls);
      return {};
    }
    placings.push_back({staged, target});
  }
  std::optional<SystemError> failure, unplaced;
  for (const auto& [staged, target] : placings) {
    if (auto renamed = GuardedFile::rename(guard.lock, staged, target, calls); !renamed) {
      SystemError error = renamed.error().system;
      if (error.code == EISDIR) {
        if (!unplaced) unplaced = std::move(error);
        (void)GuardedFile::remove(guard.lock, staged, calls);
      } else if (!failure) {
        failure = std::move(error);
      }
      continue;
    }
    stepped(step, "renamed");
  }
  // The renames are on the disk before the journal that would redo them goes.
  for (const fs::path& folder : folders) {
    if (auto flushed = GuardedFile::flushFolder(folder, calls); !flushed && !failure) failure = flushed.error().system;
  }
  if (failure) return {failure, unplaced};
  if (auto removed = GuardedFile::remove(guard.lock, journal, calls); !removed) {
    return {removed.error().system, unplaced};
  }
  if (auto flushed = GuardedFile::flushFolder(journal.parent_path(), calls); !flushed) {
    return {flushed.error().system, unplaced};
  }
  stepped(step, "finished");
  return {std::nullopt, unplaced};
}

}  // namespace

WorkspaceStore::WorkspaceStore(fs::path directory, Options options)
    : directory_(std::move(directory)), options_(options), shared_(std::make_shared<Shared>()) {}

bool WorkspaceStore::isFileName(std::string_view id) {
  constexpr std::size_t kLongestName = 255 - kCorruptLayoutSuffix.size();
  return !id.empty() && id.size() <= kLongestName && !id.starts_with(".") &&
         id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::optional<WorkspaceStore::Snapshot> WorkspaceStore::load() const { return loadRecovering().snapshot; }

WorkspaceStore::Loaded WorkspaceStore::loadRecovering() const {
  // A load sets files aside and refreshes the last-good copy: never beside a
  // save. Without the lock it only reads.
  auto lock = GuardedFile::Lock::onFolder(directory_, options_.lockWait);
  std::optional<Guard> guard;
  if (lock) guard.emplace(Guard{*lock, files()});
  const FileCalls& calls = guard ? guard->calls() : systemFileCalls();
  // A save killed after its commit point is finished first.
  if (guard) (void)finishSave(*guard, directory_, options_.afterStep);
  {
    std::lock_guard guarded(shared_->foundLock);
    shared_->found.clear();
  }
  const fs::path lastGood = directory_ / kLastGood;
  StoredFile indexFile = readStored(directory_ / kIndex, calls);
  if (indexFile.state == StoredFile::State::missing) {
    shared_->keepStrayLayouts = false;
    return {};
  }
  if (auto index = decoded<Index>(indexFile)) {
    ReadResult result = readWorkspaces(directory_, *index, lastGood, guard ? &*guard : nullptr);
    shared_->remember(directory_ / kIndex, std::move(indexFile.bytes), indexFile.stamp);
    for (auto& [path, file] : result.whole) shared_->remember(path, std::move(file.bytes), file.stamp);
    // Only a whole load is a good state to keep.
    if (!result.damaged && guard) keepLastGood(*guard, directory_);
    shared_->keepStrayLayouts = result.damaged;
    return {std::move(result.snapshot), result.damaged};
  }

  // The index is damaged: keep copies of what is there, then read the
  // workspaces the last-good index names, from the newest layout files that read.
  shared_->keepStrayLayouts = true;
  if (guard) {
    if (indexFile.regular) (void)keepDamagedIndex(*guard, directory_);
    keepDamagedLayouts(*guard, directory_);
  }
  auto lastGoodIndex = decoded<Index>(readStored(lastGood / kIndex, calls));
  if (!lastGoodIndex) return {std::nullopt, true};
  ReadResult result = readWorkspaces(directory_, *lastGoodIndex, lastGood, guard ? &*guard : nullptr);
  return {std::move(result.snapshot), true};
}

GuardedFile::Options WorkspaceStore::files() const {
  GuardedFile::Options options;
  options.largest = static_cast<std::size_t>(kMaxFileBytes);
  options.calls = options_.calls;
  return options;
}

tl::expected<void, WorkspaceStore::Failure> WorkspaceStore::save(const Snapshot& snapshot) const {
  // The folder first: its lock keeps every other save and load of it out
  // until this one is done. No save goes on without it.
  const FileCalls& calls = files().system();
  if (auto made = GuardedFile::makeFolders(directory_, 0777, calls); !made) {
    return tl::unexpected(Failure::systemCall(made.error().system));
  }
  auto lock = GuardedFile::Lock::onFolder(directory_, options_.lockWait);
  if (!lock) return tl::unexpected(Failure::systemCall(lock.error().system));
  const Guard guard{*lock, files()};
  // A save killed after its commit point is finished first: what follows
  // compares with the files it put in place.
  if (auto unfinished = finishSave(guard, directory_, options_.afterStep).stuck) {
    return tl::unexpected(Failure::systemCall(std::move(*unfinished)));
  }

  // Nothing is written over a newer store, or over an index that cannot be
  // inspected; a damaged one is kept before it is replaced.
  const fs::path indexPath = directory_ / kIndex;
  StoredFile stored = readStored(indexPath, calls);
  if (stored.state == StoredFile::State::unreadable) return tl::unexpected(Failure::systemCall(stored.error));
  if (stored.state == StoredFile::State::read) {
    if (auto version = versionOf(stored.bytes); version && *version > formatVersion) {
      return tl::unexpected(Failure::newerFormat());
    }
  }
  const bool damagedIndex = stored.state == StoredFile::State::damaged ||
                            (stored.state == StoredFile::State::read && !decoded<Index>(stored));
  // A pipe or a device holds nothing to keep.
  if (damagedIndex && stored.regular) {
    if (auto kept = keepDamagedIndex(guard, directory_); !kept) return tl::unexpected(Failure::systemCall(kept.error()));
  }
  sweepTemporaries(guard, directory_);

  const fs::path layouts = directory_ / kLayouts;
  if (auto made = GuardedFile::makeFolders(layouts, 0777, calls); !made) {
    return tl::unexpected(Failure::systemCall(made.error().system));
  }

  Index index;
  index.activeID = snapshot.activeID;
  if (!snapshot.windows.empty()) index.windows = snapshot.windows;

  // The layout files and the index are one unit: every new file is written
  // whole beside its place first, the layouts side by side, then the index,
  // which names only layouts that were written; then the journal naming them
  // all is put in place and flushed, the one commit point, and only then are
  // they renamed into place. A layout that cannot be written does not keep
  // the others from being saved; an index that cannot be written leaves the
  // previous index and layouts as they were. The first failure, the index's
  // before the layouts' in workspace order, is answered. Staged files are
  // removed on every way out before the commit point.
  std::vector<std::optional<Failure>> failures(snapshot.workspaces.size() + 1);
  std::vector<std::optional<GuardedFile::Staged>> stagedFiles(snapshot.workspaces.size() + 1);
  auto write = [&](std::size_t i) {
    if (i > 0 && !isFileName(snapshot.workspaces[i - 1].id)) return;
    auto text = encoded(i == 0 ? index.jsonValue() : LayoutFile::of(snapshot.workspaces[i - 1]).jsonValue());
    if (!text) {
      failures[i] = text.error();
      return;
    }
    const fs::path path = i == 0 ? indexPath : layoutPath(directory_, snapshot.workspaces[i - 1].id);
    if (shared_->unchangedSinceLoad(path, *text) || holds(path, *text)) return;
    auto staged = GuardedFile::stage(guard.lock, path, *text, guard.files);
    if (!staged) {
      failures[i] = Failure::systemCall(staged.error().system);
      return;
    }
    stagedFiles[i].emplace(std::move(*staged));
    stepped(options_.afterStep, "staged");
  };
  inParallel(snapshot.workspaces.size(), [&](std::size_t i) { write(i + 1); });

  // A workspace whose layout was not written keeps the entry the stored
  // index has for it, beside the layout file still there; one new to the
  // index is left out of it. Either way the index names no layout that
  // does not hold the workspace it lists.
  const std::optional<Index> previous = decoded<Index>(stored);
  index.workspaces.reserve(snapshot.workspaces.size());
  for (std::size_t i = 0; i < snapshot.workspaces.size(); ++i) {
    const Workspace& w = snapshot.workspaces[i];
    if (!failures[i + 1]) {
      index.workspaces.push_back({w.id, w.name, w.folders, w.remote});
      continue;
    }
    if (!previous) continue;
    auto old = std::find_if(previous->workspaces.begin(), previous->workspaces.end(),
                            [&](const IndexEntry& entry) { return entry.id == w.id; });
    if (old != previous->workspaces.end()) index.workspaces.push_back(*old);
  }
  write(0);
  if (failures[0]) return tl::unexpected(std::move(*failures[0]));
  // The journal: the layouts, then the index that names them.
  std::vector<JournalEntry> entries;
  std::set<fs::path> stagedIn;
  for (std::size_t k = 1; k <= stagedFiles.size(); ++k) {
    const std::size_t i = k % stagedFiles.size();
    if (!stagedFiles[i]) continue;
    const std::string file =
        i == 0 ? std::string(kIndex) : std::string(kLayouts) + "/" + snapshot.workspaces[i - 1].id + ".json";
    entries.push_back({file, stagedFiles[i]->temporary().filename().string()});
    stagedIn.insert(stagedFiles[i]->temporary().parent_path());
  }
  bool finished = true;
  if (!entries.empty()) {
    auto journal = GuardedFile::stage(guard.lock, directory_ / kJournal, journalText(entries), guard.files);
    if (!journal) return tl::unexpected(Failure::systemCall(journal.error().system));
    stepped(options_.afterStep, "journal");
    // The staged files' names are on the disk before the journal that names them.
    for (const fs::path& folder : stagedIn) {
      if (auto flushed = GuardedFile::flushFolder(folder, calls); !flushed) {
        return tl::unexpected(Failure::systemCall(flushed.error().system));
      }
    }
    if (auto renamed = GuardedFile::rename(guard.lock, journal->temporary(), journal->target(), calls); !renamed) {
      return tl::unexpected(Failure::systemCall(renamed.error().system));
    }
    journal->keep();
    // The commit point is the journal on the disk. When its folder cannot be
    // flushed the save is taken back, so that what is answered is what every
    // reader gets.
    if (auto flushed = GuardedFile::flushFolder(journal->target().parent_path(), calls); !flushed) {
      (void)GuardedFile::remove(guard.lock, journal->target(), calls);
      return tl::unexpected(Failure::systemCall(flushed.error().system));
    }
    for (auto& file : stagedFiles) {
      if (file) file->keep();
    }
    stepped(options_.afterStep, "committed");
    // Saved from here on: a rename that fails now is finished by the next load or save.
    Finished done = finishSave(guard, directory_, options_.afterStep);
    finished = !done.stuck && !done.unplaced;
  }
  for (auto& failure : failures) {
    if (failure) return tl::unexpected(std::move(*failure));
  }
  if (!finished) return {};
  std::set<std::string> names;
  for (const Workspace& w : snapshot.workspaces) {
    if (isFileName(w.id)) names.insert(w.id + ".json");
  }

  if (lastGoodDue(directory_ / kLastGood, options_.lastGoodAge)) keepLastGood(guard, directory_);

  if (!shared_->keepStrayLayouts) {
    for (const auto& name : entriesOf(layouts).value_or(std::vector<std::string>{})) {
      if (names.contains(name)) continue;
      // Folders go only when empty: nothing in them is removed.
      auto removed = isDirectory(layouts / name) ? GuardedFile::removeFolder(guard.lock, layouts / name, calls)
                                                 : GuardedFile::remove(guard.lock, layouts / name, calls);
      if (removed && *removed) stepped(options_.afterStep, "removed");
    }
  }
  return {};
}

std::optional<std::int64_t> WorkspaceStore::savedVersion() const {
  StoredFile stored = readStored(directory_ / kIndex);
  if (stored.state != StoredFile::State::read) return std::nullopt;
  return versionOf(stored.bytes);
}

}  // namespace vesk
