#include "VeskCore/plugins/plugin_package_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/platform/full_sync.h"
#include "VeskCore/core/platform/link_target.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/plugins/plugin_archive.h"
#include "VeskCore/plugins/plugin_tree.h"

namespace vesk::PluginPackageFiles {

namespace {

namespace fs = std::filesystem;

CopyProblem systemProblem(std::string call, std::string path, int code = errno) {
  return CopyProblem{CopyProblem::Kind::system, {}, SystemError{std::move(call), std::move(path), code}};
}

bool isSecret(std::string_view name) { return name == ".env" || name.starts_with(".env."); }

// Copies the bytes of one open file into another, in the kernel where it can.
tl::expected<void, SystemError> copyBytes(int from, int to, const std::string& fromPath, const std::string& toPath) {
  bool kernel = true;
  std::vector<char> buffer;
  for (;;) {
    if (kernel) {
      const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return tl::unexpected(lastSystemError("copy", toPath));
      }
      kernel = false;
      buffer.resize(1 << 20);
    }
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(lastSystemError("read", fromPath));
    if (n == 0) return {};
    if (auto written = writeAll(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)), toPath); !written) {
      return tl::unexpected(written.error());
    }
  }
}

tl::expected<void, CopyProblem> copyFile(const std::string& from, const std::string& to, const std::string& relative) {
  // Not following a link or blocking on a pipe that took the file's place since it was looked at.
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in) return tl::unexpected(systemProblem("open", from));
  struct stat status {};
  if (::fstat(in.get(), &status) != 0) return tl::unexpected(systemProblem("fstat", from));
  if (!S_ISREG(status.st_mode)) return tl::unexpected(CopyProblem{CopyProblem::Kind::notPlain, relative, {}});
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return tl::unexpected(systemProblem("open", to));
  if (auto copied = copyBytes(in.get(), out.get(), from, to); !copied) {
    return tl::unexpected(CopyProblem{CopyProblem::Kind::system, {}, copied.error()});
  }
  if (::fchmod(out.get(), status.st_mode & 0777) != 0) return tl::unexpected(systemProblem("chmod", to));
  const timespec times[2] = {status.st_atim, status.st_mtim};
  ::futimens(out.get(), times);
  return {};
}

// Files' bytes copied by a few threads while the walk goes on, at most a
// few hundred waiting. Each file has its place in the walk's order; of the
// failures, the one earliest in that order is the one kept, as though the
// files had been copied one after the other.
class FileCopiers {
 public:
  explicit FileCopiers(unsigned threads) {
    try {
      for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // fewer threads; with none, each file is copied as it is met
    }
  }
  FileCopiers(const FileCopiers&) = delete;
  FileCopiers& operator=(const FileCopiers&) = delete;
  ~FileCopiers() { finish(); }

  void add(std::string from, std::string to, std::string relative, std::uint64_t order) {
    if (threads_.empty()) {
      copyOne(Job{std::move(from), std::move(to), std::move(relative), order});
      return;
    }
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return jobs_.size() < kMostWaiting; });
    jobs_.push_back(Job{std::move(from), std::move(to), std::move(relative), order});
    ready_.notify_one();
  }

  // Whether a copy has failed: the walk need go no further.
  bool failed() const { return failedAny_.load(std::memory_order_acquire); }

  // Waits for every copy; the earliest failure, with its place in the order.
  std::optional<std::pair<std::uint64_t, CopyProblem>> finish() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  static constexpr std::size_t kMostWaiting = 256;
  struct Job {
    std::string from, to, relative;
    std::uint64_t order;
  };

  void work() {
    for (;;) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      room_.notify_one();
      lock.unlock();
      copyOne(std::move(job));
    }
  }

  void copyOne(Job job) {
    {
      // One that comes after a failure already kept changes nothing.
      std::lock_guard lock(mutex_);
      if (failure_ && failure_->first < job.order) return;
    }
    auto copied = copyFile(job.from, job.to, job.relative);
    if (copied) return;
    std::lock_guard lock(mutex_);
    if (!failure_ || job.order < failure_->first) failure_.emplace(job.order, std::move(copied.error()));
    failedAny_.store(true, std::memory_order_release);
  }

  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<Job> jobs_;
  bool closed_ = false;
  std::optional<std::pair<std::uint64_t, CopyProblem>> failure_;
  std::atomic<bool> failedAny_{false};
  std::vector<std::thread> threads_;
};

// What a copy may still list: entries, and the bytes of their names.
struct Listing {
  std::uint64_t entries;
  std::uint64_t nameBytes;
};

// The names in the folder at `path` (at `prefix` in the folder copied), in
// ascending order, each charged to `left` by its relative path before it is kept.
tl::expected<std::vector<std::string>, CopyProblem> namesIn(const std::string& path, const std::string& prefix,
                                                            Listing& left) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return tl::unexpected(systemProblem("opendir", path));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (left.entries == 0) return tl::unexpected(CopyProblem{CopyProblem::Kind::entries, {}, {}});
    --left.entries;
    const std::uint64_t cost = PluginTree::nameCost(prefix.empty() ? std::string(name) : prefix + "/" + std::string(name));
    if (cost > left.nameBytes) return tl::unexpected(CopyProblem{CopyProblem::Kind::nameBytes, {}, {}});
    left.nameBytes -= cost;
    names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return tl::unexpected(systemProblem("readdir", path));
  std::sort(names.begin(), names.end());
  return names;
}

// The copy's state: where it goes, what it left out, what it holds.
struct Copying {
  std::string root;
  std::string target;
  std::vector<std::string>& leftOut;
  Tally& tally;
  std::uint64_t maxFiles;
  std::uint64_t maxBytes;
  Listing left;
  FileCopiers& files;
  std::uint64_t order = 0;  // the entries met so far, in the walk's order

  // Past the limits the rest is only counted: a folder far too big never fills the disk.
  bool counting() const { return tally.files > maxFiles || tally.bytes > maxBytes; }
};

tl::expected<void, CopyProblem> copyFolder(Copying& copying, const std::string& prefix) {
  const std::string& root = copying.root;
  const std::string& target = copying.target;
  const std::string from = prefix.empty() ? root : root + "/" + prefix;
  const std::string into = prefix.empty() ? target : target + "/" + prefix;
  auto names = namesIn(from, prefix, copying.left);
  if (!names) return tl::unexpected(names.error());
  for (const std::string& name : *names) {
    if (copying.files.failed()) return {};  // an earlier file's failure is the copy's
    const std::uint64_t order = copying.order++;
    if (name == ".DS_Store" || name == "__MACOSX") continue;
    if (prefix.empty() && std::find(PluginTree::skippedAtTop.begin(), PluginTree::skippedAtTop.end(), name) !=
                              PluginTree::skippedAtTop.end()) {
      continue;
    }
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    if (isSecret(name)) {
      copying.leftOut.push_back(relative);
      continue;
    }
    const std::string source = from + "/" + name;
    const std::string copy = into + "/" + name;
    struct stat status {};
    if (::lstat(source.c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      const bool made = !copying.counting();
      if (made && ::mkdir(copy.c_str(), 0700) != 0) return tl::unexpected(systemProblem("mkdir", copy));
      if (auto copied = copyFolder(copying, relative); !copied) return copied;
      if (made) ::chmod(copy.c_str(), (status.st_mode & 0777) | 0700);
      continue;
    }
    copying.tally.files += 1;
    copying.tally.bytes += static_cast<std::uint64_t>(status.st_size);
    if (copying.counting()) continue;
    if (!S_ISLNK(status.st_mode) && !S_ISREG(status.st_mode)) {
      return tl::unexpected(CopyProblem{CopyProblem::Kind::notPlain, relative, {}});
    }
    if (S_ISLNK(status.st_mode)) {
      if (PluginArchive::leadsOutside(root, relative)) {
        return tl::unexpected(CopyProblem{CopyProblem::Kind::linkOutside, relative, {}});
      }
      auto destination = platform::readLinkTarget(source);
      if (!destination) return tl::unexpected(systemProblem("readlink", source, destination.error()));
      if (::symlink(destination->c_str(), copy.c_str()) != 0) return tl::unexpected(systemProblem("symlink", copy));
    } else {
      copying.files.add(source, copy, relative, order);
    }
  }
  return {};
}

}  // namespace

tl::expected<void, CopyProblem> copyTree(const fs::path& source, const fs::path& target, std::vector<std::string>& leftOut,
                                         Tally& tally, std::uint64_t maxFiles, std::uint64_t maxBytes,
                                         std::uint64_t mostListed, std::uint64_t mostNameBytes) {
  std::error_code ec;
  const fs::path root = fs::canonical(source, ec);
  if (ec) return tl::unexpected(systemProblem("open", source.string(), ec.value()));
  FileCopiers files(PluginTree::mostWorkers() > 1 ? PluginTree::mostWorkers() : 0);
  Copying copying{root.string(), target.string(), leftOut, tally, maxFiles, maxBytes, {mostListed, mostNameBytes}, files};
  auto walked = copyFolder(copying, "");
  // The walk stops at its own failure: a file's failure before it in the order comes first.
  const auto copied = files.finish();
  if (copied && (walked || copied->first < copying.order)) return tl::unexpected(copied->second);
  return walked;
}

tl::expected<void, SystemError> install(const fs::path& from, const fs::path& to) {
  const fs::path folder = to.parent_path().empty() ? fs::path(".") : to.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return tl::unexpected(SystemError{"mkdir", folder.string(), ec.value()});
  const std::string temporary = (folder / DurableFile::temporaryName(to.filename().string())).string();
  // From here on a failure leaves nothing beside the target.
  struct Cleanup {
    const std::string& path;
    bool armed = true;
    ~Cleanup() {
      if (armed) ::unlink(path.c_str());
    }
  } cleanup{temporary};

  UniqueFd out;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, temporary.c_str(), RENAME_NOREPLACE) == 0) {
    out = UniqueFd(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!out) return tl::unexpected(lastSystemError("open", temporary));
  } else if (errno == EXDEV) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in) return tl::unexpected(lastSystemError("open", from.string()));
    out = UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
      cleanup.armed = errno != EEXIST;  // someone else's file stays
      return tl::unexpected(lastSystemError("open", temporary));
    }
    if (auto copied = copyBytes(in.get(), out.get(), from.string(), temporary); !copied) return tl::unexpected(copied.error());
  } else {
    cleanup.armed = errno != EEXIST;
    return tl::unexpected(lastSystemError("rename", temporary));
  }

  struct stat old {};
  const mode_t mode = ::stat(to.c_str(), &old) == 0 && S_ISREG(old.st_mode) ? (old.st_mode & 07777) : 0644;
  if (::fchmod(out.get(), mode) != 0) return tl::unexpected(lastSystemError("chmod", temporary));
  if (const int code = platform::fullSync(out.get()); code != 0) return tl::unexpected(SystemError{"fsync", temporary, code});
  out.reset();
  if (::rename(temporary.c_str(), to.c_str()) != 0) return tl::unexpected(lastSystemError("rename", to.string()));
  cleanup.armed = false;
  platform::flushFolderOf(to.string());
  return {};
}

}  // namespace vesk::PluginPackageFiles
