#include "VeskCore/workspace/workspace_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <set>
#include <thread>

#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/l10n.h"
#include "VeskCore/core/platform/full_sync.h"
#include "VeskCore/core/platform/replace_item.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/written_files.h"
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

struct WorkspaceStore::Shared {
  WrittenFiles written;
  // Set by a damaged load: layout files the snapshot does not name may be
  // the only record of workspaces that were lost with a damaged index.
  std::atomic<bool> keepStrayLayouts{false};
};

namespace {

constexpr std::string_view kIndex = "workspaces.json";
constexpr std::string_view kLayouts = "layouts";
constexpr std::string_view kLastGood = "last-good";
constexpr std::string_view kLastGoodStaging = "last-good.new";
constexpr std::string_view kCorruptIndex = "workspaces.corrupt.json";
constexpr std::string_view kCorruptLayouts = "layouts.corrupt";
constexpr std::string_view kCorruptLayoutSuffix = ".layout.corrupt.json";

// No store file is read past this size; a larger one counts as unreadable.
constexpr off_t kMaxFileBytes = 64 * 1024 * 1024;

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
  enum class State { missing, read, unreadable };
  State state = State::missing;
  std::string bytes{};
  SystemError error{};
};

StoredFile readStored(const fs::path& path) {
  // Non-blocking, so that a pipe in a file's place cannot hold the reader.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return {};
    return {StoredFile::State::unreadable, {}, lastSystemError("open", path.string())};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {StoredFile::State::unreadable, {}, lastSystemError("fstat", path.string())};
  if (S_ISDIR(st.st_mode)) return {StoredFile::State::unreadable, {}, SystemError{"read", path.string(), EISDIR}};
  if (!S_ISREG(st.st_mode)) return {StoredFile::State::unreadable, {}, SystemError{"read", path.string(), EINVAL}};
  if (st.st_size > kMaxFileBytes) return {StoredFile::State::unreadable, {}, SystemError{"read", path.string(), EFBIG}};
  auto bytes = readAll(fd.get(), path.string());
  if (!bytes) return {StoredFile::State::unreadable, {}, bytes.error()};
  if (bytes->size() > static_cast<std::size_t>(kMaxFileBytes)) {
    return {StoredFile::State::unreadable, {}, SystemError{"read", path.string(), EFBIG}};
  }
  return {StoredFile::State::read, std::move(*bytes), {}};
}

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
bool copyFile(const fs::path& from, const fs::path& to) {
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  struct stat st {};
  if (!source || ::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const fs::path temporary = to.parent_path() / DurableFile::temporaryName(to.filename().string());
  UniqueFd target(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!target) return false;
  bool copied = true;
  for (;;) {
    ssize_t n = ::copy_file_range(source.get(), nullptr, target.get(), nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      copied = false;
      break;
    }
    // No kernel copy here: the plain way, from where it stands.
    auto rest = readAll(source.get());
    copied = rest && writeAll(target.get(), *rest);
    break;
  }
  copied = copied && platform::fullSync(target.get()) == 0;
  target.reset();
  if (copied && ::rename(temporary.c_str(), to.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

void flushFolder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)platform::fullSync(fd.get());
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
void keepLastGood(const fs::path& directory) {
  const fs::path staging = directory / kLastGoodStaging;
  const fs::path target = directory / kLastGood;
  std::error_code ignored;
  auto fail = [&] { fs::remove_all(staging, ignored); };

  fs::remove_all(staging, ignored);
  if (std::error_code made; !fs::create_directories(staging, made) || made) return fail();
  if (!copyFile(directory / kIndex, staging / kIndex)) return fail();
  const fs::path layouts = directory / kLayouts;
  if (isDirectory(layouts)) {
    auto names = entriesOf(layouts);
    if (!names || ::mkdir((staging / kLayouts).c_str(), 0755) != 0) return fail();
    // Only layout files: a leftover temporary file or anything else is not copied.
    std::erase_if(*names,
                  [&](const std::string& name) { return name.starts_with(".") || !isRegularFile(layouts / name); });
    std::atomic<bool> copied{true};
    inParallel(names->size(), [&](std::size_t i) {
      if (copied && !copyFile(layouts / (*names)[i], staging / kLayouts / (*names)[i])) copied = false;
    });
    if (!copied) return fail();
    flushFolder(staging / kLayouts);
  }
  flushFolder(staging);

  if (fs::exists(fs::symlink_status(target, ignored))) {
    if (platform::exchangeItems(target.string(), staging.string()) != 0) return fail();
    // The staging name now holds the old copy.
    fs::remove_all(staging, ignored);
  } else if (::rename(staging.c_str(), target.c_str()) != 0) {
    return fail();
  }
  flushFolder(directory);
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

// A damaged file's bytes kept beside the store; failures are ignored, the
// damaged file itself stays where it is.
void setAside(const fs::path& damaged, const fs::path& copy) { (void)copyFile(damaged, copy); }

void setAsideFolder(const fs::path& folder, const fs::path& copy) {
  std::error_code ignored;
  fs::remove_all(copy, ignored);
  if (!isDirectory(folder)) return;
  fs::copy(folder, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ignored);
}

struct ReadResult {
  WorkspaceStore::Snapshot snapshot;
  bool damaged = false;
};

// The workspaces of an index, each from its layout file in `directory`; a
// layout file that does not read or decode is set aside and its copy in
// `fallback` stands in, and so does a missing one when `fallbackWhenMissing`.
ReadResult readWorkspaces(const fs::path& directory, const Index& index, const std::optional<fs::path>& fallback,
                          bool fallbackWhenMissing) {
  const std::size_t count = index.workspaces.size();
  std::vector<std::optional<Workspace>> workspaces(count);
  std::atomic<bool> damaged{false};
  inParallel(count, [&](std::size_t i) {
    const IndexEntry& entry = index.workspaces[i];
    Workspace workspace = fresh(entry);
    if (WorkspaceStore::isFileName(entry.id)) {
      const fs::path path = layoutPath(directory, entry.id);
      StoredFile file = readStored(path);
      std::optional<LayoutFile> layout = decoded<LayoutFile>(file);
      bool useFallback = false;
      if (layout) {
        apply(workspace, *layout);
      } else if (file.state == StoredFile::State::missing) {
        useFallback = fallbackWhenMissing;
      } else {
        damaged = true;
        setAside(path, directory / (entry.id + std::string(kCorruptLayoutSuffix)));
        useFallback = true;
      }
      if (useFallback && fallback) {
        if (auto kept = decoded<LayoutFile>(readStored(layoutPath(*fallback, entry.id)))) apply(workspace, *kept);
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
  return result;
}

tl::expected<std::string, WorkspaceStore::Failure> encoded(const JSONValue& value) {
  auto text = value.encode(kWriting);
  if (!text) return tl::unexpected(WorkspaceStore::Failure::encoding(text.error().description()));
  return std::move(*text);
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
  const fs::path lastGood = directory_ / kLastGood;
  StoredFile indexFile = readStored(directory_ / kIndex);
  if (indexFile.state == StoredFile::State::missing) {
    shared_->keepStrayLayouts = false;
    return {};
  }
  if (auto index = decoded<Index>(indexFile)) {
    ReadResult result = readWorkspaces(directory_, *index, lastGood, false);
    if (!result.damaged) keepLastGood(directory_);
    shared_->keepStrayLayouts = result.damaged;
    return {std::move(result.snapshot), result.damaged};
  }

  // The index is damaged: keep copies of what is there, then read the
  // workspaces the last-good index names, from the newest layout files that read.
  shared_->keepStrayLayouts = true;
  setAside(directory_ / kIndex, directory_ / kCorruptIndex);
  setAsideFolder(directory_ / kLayouts, directory_ / kCorruptLayouts);
  auto lastGoodIndex = decoded<Index>(readStored(lastGood / kIndex));
  if (!lastGoodIndex) return {std::nullopt, true};
  ReadResult result = readWorkspaces(directory_, *lastGoodIndex, lastGood, true);
  return {std::move(result.snapshot), true};
}

tl::expected<void, WorkspaceStore::Failure> WorkspaceStore::save(const Snapshot& snapshot) const {
  // Nothing is written over a newer store, or over an index that cannot be read.
  const fs::path indexPath = directory_ / kIndex;
  StoredFile stored = readStored(indexPath);
  if (stored.state == StoredFile::State::unreadable) return tl::unexpected(Failure::systemCall(stored.error));
  if (stored.state == StoredFile::State::read) {
    if (auto version = versionOf(stored.bytes); version && *version > formatVersion) {
      return tl::unexpected(Failure::newerFormat());
    }
    // A damaged index no load has set aside yet is kept before it is replaced.
    if (!decoded<Index>(stored)) {
      StoredFile copy = readStored(directory_ / kCorruptIndex);
      if (copy.state != StoredFile::State::read || copy.bytes != stored.bytes) {
        setAside(indexPath, directory_ / kCorruptIndex);
      }
    }
  }

  const fs::path layouts = directory_ / kLayouts;
  std::error_code made;
  fs::create_directories(layouts, made);
  if (made) return tl::unexpected(Failure::systemCall(SystemError{"mkdir", layouts.string(), made.value()}));

  Index index;
  index.activeID = snapshot.activeID;
  index.workspaces.reserve(snapshot.workspaces.size());
  for (const Workspace& w : snapshot.workspaces) index.workspaces.push_back({w.id, w.name, w.folders, w.remote});
  if (!snapshot.windows.empty()) index.windows = snapshot.windows;

  // The index and the layout files are written side by side; one file that
  // cannot be written does not keep the others from being saved. The first
  // failure, the index's before the layouts' in workspace order, is answered.
  std::vector<std::optional<Failure>> failures(snapshot.workspaces.size() + 1);
  inParallel(failures.size(), [&](std::size_t i) {
    if (i > 0 && !isFileName(snapshot.workspaces[i - 1].id)) return;
    auto text = encoded(i == 0 ? index.jsonValue() : LayoutFile::of(snapshot.workspaces[i - 1]).jsonValue());
    if (!text) {
      failures[i] = text.error();
      return;
    }
    const fs::path path = i == 0 ? indexPath : layoutPath(directory_, snapshot.workspaces[i - 1].id);
    if (auto written = shared_->written.write(*text, path); !written)
      failures[i] = Failure::systemCall(written.error());
  });
  for (auto& failure : failures) {
    if (failure) return tl::unexpected(std::move(*failure));
  }
  std::set<std::string> names;
  for (const Workspace& w : snapshot.workspaces) {
    if (isFileName(w.id)) names.insert(w.id + ".json");
  }

  if (lastGoodDue(directory_ / kLastGood, options_.lastGoodAge)) keepLastGood(directory_);

  if (!shared_->keepStrayLayouts) {
    for (const auto& name : entriesOf(layouts).value_or(std::vector<std::string>{})) {
      // Folders go only when empty: nothing in them is removed.
      if (!names.contains(name)) (void)::remove((layouts / name).c_str());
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
