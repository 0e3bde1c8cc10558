#include "VeskCore/plugins/plugin_pass.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/secure_random.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/core/visible_text.h"
#include "VeskCore/plugins/plugin_cache.h"
#include "VeskCore/plugins/plugin_write_failure.h"

namespace vesk::PluginPass {

namespace {

// Files up to this size are read whole before anything is written; larger
// ones go into the copy as they are read.
constexpr std::size_t kReadWhole = 4u << 20;
// Batches of files waiting for a reader at most: each holds its folder's
// descriptor. A batch is files of one folder, so that readers write into
// different folders of the copy at once.
constexpr std::size_t kMostWaiting = 16;
constexpr std::size_t kBatch = 32;

std::string megabytes(std::uint64_t bytes) {
  return bytes >= (1u << 20) ? std::to_string(bytes >> 20) + " MB" : std::to_string(bytes >> 10) + " KB";
}

// An incremental SHA-256.
class Digest {
 public:
  Digest() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(context_.get(), sha256(), nullptr); }
  void add(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  std::string hex() {
    platform::SHA256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    return platform::hexDigest(digest);
  }

 private:
  // Fetched once: an implicit fetch per digest takes a lock every reader waits on.
  static const EVP_MD* sha256() {
    static const EVP_MD* const made = [] {
      const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
      return fetched ? fetched : EVP_sha256();
    }();
    return made;
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};

std::string hashOf(std::string_view bytes, std::string_view suffix) {
  Digest digest;
  digest.add(bytes);
  digest.add(suffix);
  return digest.hex();
}

// Whether two statuses give the same stat line (PluginTree::statLine).
bool sameStatus(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_mode == b.st_mode && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
         a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// Whether a status changed at or after `since`: a later change within the
// clock's tick could keep it. The change time tells, as no writer can set it:
// a modification time set in the future is a change once, then trusted.
bool isRecent(const struct stat& status, const struct timespec& since) {
  return status.st_ctim.tv_sec > since.tv_sec ||
         (status.st_ctim.tv_sec == since.tv_sec && status.st_ctim.tv_nsec >= since.tv_nsec);
}

// Writes bytes at the descriptor's offset, leaving a hole where a block holds
// only zeros, so that a sparse file stays sparse in the copy; the caller sets
// the length at the end (finishSparse).
tl::expected<void, SystemError> writeSparse(int fd, std::string_view bytes, const std::string& path) {
  constexpr std::size_t kBlock = 4096;
  static const char zeros[kBlock] = {};
  std::size_t at = 0;
  while (at < bytes.size()) {
    // A run of whole zero blocks becomes a hole; anything else is written up to the next such run.
    std::size_t end = at;
    while (end + kBlock <= bytes.size() && std::memcmp(bytes.data() + end, zeros, kBlock) == 0) end += kBlock;
    if (end > at) {
      if (::lseek(fd, static_cast<off_t>(end - at), SEEK_CUR) < 0) return tl::unexpected(lastSystemError("lseek", path));
      at = end;
      continue;
    }
    end = std::min(bytes.size(), at + kBlock);
    while (end + kBlock <= bytes.size() && std::memcmp(bytes.data() + end, zeros, kBlock) != 0) end += kBlock;
    if (end + kBlock > bytes.size()) end = bytes.size();
    if (auto wrote = writeAll(fd, bytes.substr(at, end - at), path); !wrote) return wrote;
    at = end;
  }
  return {};
}

// Ends a file written by writeSparse at its length: a hole at its end has none.
tl::expected<void, SystemError> finishSparse(int fd, std::uint64_t length, const std::string& path) {
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return tl::unexpected(lastSystemError("ftruncate", path));
  return {};
}

// What can't be read whole hashes like nothing that can.
const std::string& unreadableHash() {
  static const std::string made = hashOf("unreadable", "");
  return made;
}

// A folder of the copy being made, made with its parents when first needed.
// Its descriptor isn't kept: a writer opens it beneath the copy's top (a
// FolderCache keeps the last one), so a copy of any number of folders needs
// only a few descriptors.
struct CopyFolder {
  std::mutex lock;
  std::shared_ptr<CopyFolder> parent;  // none for the copy's top
  std::string name;
  std::string path;  // relative to the copy's top; "" for the top
  bool made = false;  // guarded by lock
};

// The one copy folder a thread has open.
struct FolderCache {
  const CopyFolder* folder = nullptr;
  UniqueFd fd;
};

// A folder as the pass walks it. While a few are open, a subfolder is opened
// through the descriptor of the folder it was listed in; beyond them,
// beneath the plugin's top by its path, never through a link.
struct Folder {
  UniqueFd fd;
  std::string path;  // relative; "" at the top
  std::shared_ptr<CopyFolder> copy;
  std::atomic<int>* open = nullptr;  // the pass's count of open folders
  ~Folder() {
    if (open) --*open;
  }
};

// Walked folders kept open for their subfolders at most: deeper ones are
// opened by path, so that the pass keeps few descriptors whatever the depth.
constexpr int kMostOpenFolders = 16;

struct Item {
  std::string path;
  std::string name;
  std::shared_ptr<Folder> in;  // the folder it was listed in, while it still has to be read
  struct stat listed {};
  bool covered = false;
  char kind = 'f';     // f file, l link, d folder, s anything else
  std::string line;    // the status of what was read (the listed one for what wasn't)
  bool kept = false;   // `line` is the listed status, unchanged while read, and settled
  bool gone = false;   // not there any more when opened
  bool missed = false; // there, and couldn't be read whole
  bool written = false;  // its bytes are in the copy being made
  std::string hash;
  std::string destination;  // a link's
  std::string digest;       // PluginLibrary::statDigest of `line`, when kept
};

class Queue {
 public:
  using Batch = std::vector<Item*>;
  void push(Batch batch) {
    std::unique_lock hold(lock_);
    room_.wait(hold, [&] { return items_.size() < kMostWaiting; });
    items_.push_back(std::move(batch));
    ready_.notify_one();
  }
  // The next batch; an empty one once closed and drained.
  Batch pop() {
    std::unique_lock hold(lock_);
    ready_.wait(hold, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return {};
    Batch batch = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return batch;
  }
  void close() {
    std::lock_guard hold(lock_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_, room_;
  std::deque<Batch> items_;
  bool closed_ = false;
};

using PluginTree::openBeneath;

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

class Pass {
 public:
  Pass(const std::string& name, const Previous& previous, const Options& options)
      : name_(name), options_(options), previous_(previous) {}

  Result run(const std::filesystem::path& folder);

 private:
  void walk(const UniqueFd& top);
  void readFile(Item& item, FolderCache& cache);
  void readLink(Item& item, int folder);
  void refuse(std::string why);
  bool refused() const { return refused_.load(); }
  bool fail(std::string why);
  // The same for a failed call: a full disk is named as such.
  bool fail(const SystemError& error) { return fail(PluginWriteFailure::sentence(error, copiesFolder())); }
  // Where copies are made: the store's folder, or the caller's scratch folder.
  std::filesystem::path copiesFolder() const {
    return options_.scratch.empty() ? PluginCopies::folder() : options_.scratch;
  }
  // The plugin's folder there, copies beneath it by their hash.
  std::filesystem::path copiesPlace() const {
    return options_.scratch.empty() ? PluginCopies::folder() / name_ : options_.scratch;
  }
  // Where the copy `copy` has the plugin's files.
  std::filesystem::path copyRoot(const std::string& copy) const {
    return options_.scratch.empty() ? PluginCopies::root(name_, copy) : options_.scratch / copy / name_;
  }
  // The copy's top, made on the first write; -1 when it can't be.
  int copyTop();
  // Makes the copy's folder for a walked folder and its parents; false when it can't.
  bool makeFolder(CopyFolder& folder);
  // The copy's folder for a walked folder, made when first needed, open in
  // `cache`; -1 when it can't be.
  int copyFolder(const std::shared_ptr<CopyFolder>& folder, FolderCache& cache);
  bool write(Item& item, std::string_view bytes, bool executable, FolderCache& cache);
  bool finish(Result& out);
  void sortItems();

  const std::string& name_;
  const Options& options_;
  const Previous& previous_;
  PluginCopies::Held previousCopy_;
  std::deque<Item> items_;
  std::vector<Item*> sorted_;  // items_ in the order digests take paths, once walked
  Queue queue_;
  std::atomic<bool> refused_{false};
  std::atomic<std::uint64_t> read_{0};
  std::mutex problemLock_;
  std::optional<std::string> problem_;  // guarded by problemLock_; why it is refused
  std::optional<std::string> copyProblem_;  // guarded by problemLock_; why its copy can't be kept
  bool tooMany_ = false;  // the walk stopped at a bound of entries or names: what it listed isn't all
  std::uint64_t nameBytes_ = 0;  // what the names listed cost
  bool rootKept_ = true;     // the top's status held while it was listed
  bool rootMissed_ = false;  // the top couldn't be listed whole
  // Set once a write of the copy failed: nothing more is written, the bytes are only hashed.
  std::atomic<bool> copyFailed_{false};
  unsigned workers_ = 1;
  // The copy's folder of each walked folder, by relative path; walking thread only.
  std::map<std::string, std::shared_ptr<CopyFolder>> copyFolders_;
  // The copy being made: its staging folder in the plugin's place in the store.
  std::mutex stagingLock_;
  UniqueFd store_;           // guarded by stagingLock_
  std::string stagingName_;  // guarded by stagingLock_
  UniqueFd staging_;         // guarded by stagingLock_; held locked exclusively
  UniqueFd copyTopFd_;       // guarded by stagingLock_; the plugin's folder in the staging folder
  std::shared_ptr<CopyFolder> copyTop_ = std::make_shared<CopyFolder>();
  std::atomic<int> openFolders_{0};
  std::size_t copyRootLength_ = 0;
};

void Pass::refuse(std::string why) {
  std::lock_guard hold(problemLock_);
  if (!problem_) problem_ = std::move(why);
  refused_ = true;
}


bool Pass::fail(std::string why) {
  std::lock_guard hold(problemLock_);
  if (!copyProblem_) copyProblem_ = "Vesk couldn't keep a copy of it to run from: " + why;
  copyFailed_ = true;
  return false;
}

int Pass::copyTop() {
  std::lock_guard staging(stagingLock_);
  if (copyTopFd_) return copyTopFd_.get();
  // The staging folder, made on the first write: a scan that writes nothing makes nothing.
  if (options_.scratch.empty()) {
    auto store = PluginCopies::openStore(name_);
    if (!store) return fail(store.error()), -1;
    store_ = std::move(*store);
  } else {
    store_ = UniqueFd(::open(options_.scratch.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!store_) return fail(lastSystemError("open", options_.scratch.string())), -1;
  }
  const auto random = secureRandomBytes(8);
  if (!random) return fail(random.error().description()), -1;
  stagingName_ = ".staging-";
  for (unsigned char c : *random) stagingName_ += "0123456789abcdef"[c % 16];
  const std::filesystem::path place = copiesPlace();
  if (::mkdirat(store_.get(), stagingName_.c_str(), 0700) != 0) {
    return fail(lastSystemError("mkdir", (place / stagingName_).string())), -1;
  }
  staging_ = UniqueFd(::openat(store_.get(), stagingName_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Held while it is made, so that nobody takes it for one left behind.
  if (!staging_ || ::flock(staging_.get(), LOCK_EX) != 0 || ::mkdirat(staging_.get(), name_.c_str(), 0700) != 0) {
    return fail(lastSystemError("mkdir", (place / stagingName_ / name_).string())), -1;
  }
  copyTopFd_ = UniqueFd(::openat(staging_.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!copyTopFd_) return fail(lastSystemError("open", (place / stagingName_ / name_).string())), -1;
  return copyTopFd_.get();
}

bool Pass::makeFolder(CopyFolder& folder) {
  std::lock_guard hold(folder.lock);
  if (folder.made) return true;
  const int top = copyTop();
  if (top < 0) return false;
  if (folder.parent) {
    if (!makeFolder(*folder.parent)) return false;
    const UniqueFd parent = openBeneath(top, folder.parent->path, O_PATH | O_DIRECTORY);
    if (!parent) return fail(lastSystemError("open", folder.parent->path));
    if (::mkdirat(parent.get(), folder.name.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(lastSystemError("mkdir", folder.path));
    }
  }
  folder.made = true;
  return true;
}

int Pass::copyFolder(const std::shared_ptr<CopyFolder>& folder, FolderCache& cache) {
  if (cache.folder == folder.get() && cache.fd) return cache.fd.get();
  if (!makeFolder(*folder)) return -1;
  cache.folder = folder.get();
  cache.fd = openBeneath(copyTop(), folder->path, O_RDONLY | O_DIRECTORY);
  if (!cache.fd) return fail(lastSystemError("open", folder->path)), -1;
  return cache.fd.get();
}

bool Pass::write(Item& item, std::string_view bytes, bool executable, FolderCache& cache) {
  const int folder = copyFolder(item.in->copy, cache);
  if (folder < 0) return false;
  // Read-only from the start: it is written through the descriptor that made it.
  UniqueFd file(::openat(folder, item.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         executable ? 0555 : 0444));
  if (!file) return fail(lastSystemError("open", item.path));
  if (auto wrote = writeSparse(file.get(), bytes, item.path); !wrote) return fail(wrote.error());
  if (auto ended = finishSparse(file.get(), bytes.size(), item.path); !ended) return fail(ended.error());
  item.written = true;
  return true;
}

// A file read through a descriptor opened relative to the folder it was
// listed in, its status taken from that descriptor before and after.
void Pass::readFile(Item& item, FolderCache& cache) {
  if (refused()) return;
  const int folder = item.in->fd.get();
  const UniqueFd fd(::openat(folder, item.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) {
      item.gone = true;
    } else {
      item.missed = true;
      item.hash = unreadableHash();
    }
    return;
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    // Something else put in its place since it was listed.
    item.missed = true;
    item.hash = unreadableHash();
    return;
  }
  if (options_.hook && *options_.hook) (*options_.hook)(Phase::opened, item.path);
  // Its line is the one listed, unless what was opened isn't what was listed.
  const bool asListed = sameStatus(opened, item.listed);
  if (!asListed) item.line = PluginTree::statLine(opened);
  const std::uint64_t bound = options_.mostFileBytes;
  const auto tooLarge = [&] {
    refuse(VisibleText::marked(item.path) + " is larger than " + megabytes(bound) +
           ", the most a plugin's file may be");
  };
  if (static_cast<std::uint64_t>(opened.st_size) > bound) return tooLarge();
  const bool executable = (opened.st_mode & 0111) != 0;
  Digest digest;
  std::string whole;
  UniqueFd streamed;  // the copy's file, once the bytes outgrow kReadWhole
  thread_local std::vector<char> buffer(256 * 1024);
  std::uint64_t total = 0;
  for (bool more = true; more;) {
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bound + 1 - total));
    const ssize_t n = ::read(fd.get(), buffer.data(), room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      item.missed = true;
      item.hash = unreadableHash();
      return;
    }
    if (n == 0) break;
    // A regular file reads short only at its end.
    more = static_cast<std::size_t>(n) == room;
    total += static_cast<std::uint64_t>(n);
    if (options_.counts) options_.counts->bytes += static_cast<std::uint64_t>(n);
    // Grown past the bound since its status was taken, or the plugin's bytes past theirs.
    if (total > bound) return tooLarge();
    if (read_.fetch_add(static_cast<std::uint64_t>(n)) + static_cast<std::uint64_t>(n) > options_.mostPluginBytes) {
      return refuse("its files come to more than " + megabytes(options_.mostPluginBytes) +
                    ", the most a plugin may hold");
    }
    const std::string_view got(buffer.data(), static_cast<std::size_t>(n));
    digest.add(got);
    // With the copy failed the bytes are only hashed: the copy they tell may be there already.
    if (copyFailed_) {
      whole.clear();
      continue;
    }
    if (!streamed && whole.size() + got.size() <= kReadWhole) {
      whole.append(got);
      continue;
    }
    if (!streamed) {
      const int copy = copyFolder(item.in->copy, cache);
      if (copy >= 0) {
        streamed = UniqueFd(::openat(copy, item.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                     executable ? 0555 : 0444));
      }
      if (!streamed) {
        if (copy >= 0) fail(lastSystemError("open", item.path));
        continue;
      }
      if (auto wrote = writeSparse(streamed.get(), whole, item.path); !wrote) fail(wrote.error());
      whole.clear();
      if (copyFailed_) continue;
    }
    if (auto wrote = writeSparse(streamed.get(), got, item.path); !wrote) fail(wrote.error());
  }
  if (streamed && !copyFailed_) {
    if (auto ended = finishSparse(streamed.get(), total, item.path); !ended) fail(ended.error());
  }
  if (options_.counts) ++options_.counts->files;
  digest.add(executable ? "x" : "-");
  item.hash = digest.hex();
  struct stat after {};
  item.kept = asListed && ::fstat(fd.get(), &after) == 0 && sameStatus(after, opened) &&
              !isRecent(opened, options_.settled);
  if (item.kept) item.digest = PluginLibrary::statDigest(item.line);
  // Bytes the earlier copy holds at the same place are linked from there, not written again.
  const auto before = previousCopy_ ? previous_.hashes.find(item.path) : previous_.hashes.end();
  const bool inPrevious = before != previous_.hashes.end() && before->second == item.hash;
  if (streamed) {
    item.written = true;
    if (inPrevious && ::unlinkat(copyFolder(item.in->copy, cache), item.name.c_str(), 0) == 0) item.written = false;
  } else if (!inPrevious && !copyFailed_) {
    write(item, whole, executable, cache);
  }
  if (options_.hook && *options_.hook) (*options_.hook)(Phase::hashed, item.path);
}

// A link looked at through a descriptor of the link itself: its status and
// its destination are of one and the same link.
void Pass::readLink(Item& item, int folder) {
  const UniqueFd fd(::openat(folder, item.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      item.gone = true;
    } else {
      item.missed = true;
      item.hash = unreadableHash();
    }
    return;
  }
  const bool asListed = sameStatus(opened, item.listed);
  if (!asListed) item.line = PluginTree::statLine(opened);
  if (!S_ISLNK(opened.st_mode)) {
    item.missed = true;
    item.hash = unreadableHash();
    return;
  }
  char destination[PATH_MAX];
  const ssize_t n = ::readlinkat(fd.get(), "", destination, sizeof destination);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof destination) {
    item.missed = true;
    item.hash = unreadableHash();
    return;
  }
  item.destination.assign(destination, static_cast<std::size_t>(n));
  item.hash = hashOf(item.destination, "link");
  item.kept = asListed && !isRecent(opened, options_.settled);
  if (item.kept) item.digest = PluginLibrary::statDigest(item.line);
}

void Pass::walk(const UniqueFd& top) {
  alignas(dirent64) char buffer[32 * 1024];
  struct stat topStatus {};
  rootKept_ = ::fstat(top.get(), &topStatus) == 0;

  // Folders still to walk, each with the folder it was listed in (whose descriptor it is opened from).
  struct Pending {
    std::shared_ptr<Folder> parent;  // kept open for it while few are; else none
    std::shared_ptr<CopyFolder> parentCopy;
    Item* item;
  };
  std::vector<Pending> pending;
  auto root = std::make_shared<Folder>();
  root->fd = UniqueFd(::fcntl(top.get(), F_DUPFD_CLOEXEC, 0));
  root->copy = copyTop_;
  root->open = &openFolders_;
  ++openFolders_;
  copyFolders_.emplace("", copyTop_);
  std::uint64_t listedBytes = 0;
  std::vector<std::shared_ptr<Folder>> walking{root};
  std::vector<Item*> files;
  std::vector<Item*> folders;
  FolderCache walkCache;

  while ((!walking.empty() || !pending.empty()) && !tooMany_) {
    std::shared_ptr<Folder> folder;
    Item* self = nullptr;
    struct stat opened = topStatus;
    if (!walking.empty()) {
      folder = std::move(walking.back());
      walking.pop_back();
    } else {
      Pending next = std::move(pending.back());
      pending.pop_back();
      self = next.item;
      // Opened relative to the folder it was listed in, or beneath the top by its path; never through a link.
      UniqueFd fd = next.parent ? UniqueFd(::openat(next.parent->fd.get(), self->name.c_str(),
                                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC))
                                : openBeneath(top.get(), self->path, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
      if (!fd || ::fstat(fd.get(), &opened) != 0) {
        if (errno == ENOENT) {
          self->gone = true;
        } else {
          self->missed = true;
        }
        continue;
      }
      if (!sameStatus(opened, self->listed)) self->line = PluginTree::statLine(opened);
      folder = std::make_shared<Folder>();
      folder->fd = std::move(fd);
      folder->open = &openFolders_;
      ++openFolders_;
      folder->path = self->path;
      folder->copy = std::make_shared<CopyFolder>();
      folder->copy->parent = std::move(next.parentCopy);
      folder->copy->name = self->name;
      folder->copy->path = self->path;
      copyFolders_.emplace(folder->path, folder->copy);
    }

    // List it whole: every entry's status, relative to this folder's descriptor.
    files.clear();
    folders.clear();
    const std::string prefix = folder->path.empty() ? std::string() : folder->path + "/";
    // What the prefix of each entry's path costs, quotes included (PluginTree::nameCost).
    const std::uint64_t prefixCost = PluginTree::nameCost(prefix);
    for (bool listing = true; listing;) {
      const ssize_t got = ::getdents64(folder->fd.get(), buffer, sizeof buffer);
      if (got < 0) {
        if (self) {
          self->missed = true;
        } else {
          rootMissed_ = true;
        }
      }
      if (got <= 0 || tooMany_) break;
      for (ssize_t at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        at += entry->d_reclen;
        const std::string_view entryName = entry->d_name;
        if (entryName == "." || entryName == "..") continue;
        // A plugin of more entries or name bytes than its bounds, or past what the library's scan reads, is
        // refused unlisted: each entry and its name charged before anything keeps them.
        if (options_.counts) ++options_.counts->entries;
        using Cut = PluginTree::Listing::Cut;
        Cut cut = Cut::none;
        const std::uint64_t cost = prefixCost + PluginTree::nameCost(entryName) - 2;
        nameBytes_ += cost;
        if (items_.size() >= options_.mostEntries) {
          cut = Cut::entries;
        } else if (options_.libraryEntries && --*options_.libraryEntries < 0) {
          cut = Cut::sharedEntries;
        } else if (nameBytes_ > options_.mostNameBytes) {
          cut = Cut::nameBytes;
        } else if (options_.libraryNameBytes && options_.libraryNameBytes->fetch_sub(static_cast<std::int64_t>(cost)) <
                                                     static_cast<std::int64_t>(cost)) {
          cut = Cut::sharedNameBytes;
        }
        if (cut != Cut::none) {
          refuse(boundSentence(cut, options_.mostEntries, options_.mostNameBytes));
          tooMany_ = true;
          break;
        }
        Item& item = items_.emplace_back();
        item.name = entryName;
        item.path = prefix + item.name;
        // What can't be named whole from the copy, or looked at, isn't covered.
        if (item.path.size() + copyRootLength_ + 1 >= PATH_MAX) {
          item.missed = true;
          continue;
        }
        if (::fstatat(folder->fd.get(), entry->d_name, &item.listed, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) {
            item.gone = true;
          } else {
            item.missed = true;
          }
          continue;
        }
        item.covered = PluginTree::isUnhashedPlace(item.path);
        item.line = PluginTree::statLine(item.listed);
        const mode_t mode = item.listed.st_mode;
        item.kind = S_ISREG(mode) ? 'f' : S_ISLNK(mode) ? 'l' : S_ISDIR(mode) ? 'd' : 's';
        if (item.kind == 'f') {
          listedBytes += static_cast<std::uint64_t>(std::max<off_t>(item.listed.st_size, 0));
          files.push_back(&item);
        } else if (item.kind == 'd') {
          folders.push_back(&item);
        } else if (item.kind == 'l') {
          readLink(item, folder->fd.get());
        } else {
          item.hash = hashOf("special", "");
          item.kept = !isRecent(item.listed, options_.settled);
        }
      }
    }
    if (tooMany_) break;
    // Entries added or removed while it was listed change its status.
    struct stat after {};
    const bool unchanged = ::fstat(folder->fd.get(), &after) == 0 && sameStatus(after, opened);
    if (self) {
      self->kept = unchanged && sameStatus(opened, self->listed) && !isRecent(opened, options_.settled);
    } else {
      rootKept_ = rootKept_ && unchanged;
    }
    if (options_.hook && *options_.hook) (*options_.hook)(Phase::listed, folder->path);

    Queue::Batch batch;
    for (Item* file : files) {
      // A file larger than its bound, or a plugin whose files add up to more, is refused unread.
      if (static_cast<std::uint64_t>(file->listed.st_size) > options_.mostFileBytes) {
        refuse(VisibleText::marked(file->path) + " is larger than " + megabytes(options_.mostFileBytes) +
               ", the most a plugin's file may be");
      } else if (listedBytes > options_.mostPluginBytes) {
        refuse("its files come to more than " + megabytes(options_.mostPluginBytes) + ", the most a plugin may hold");
      }
      if (refused()) continue;
      // Unchanged since an earlier pass kept its status: its hash stands and its bytes are in that copy.
      if (previous_.stats && previousCopy_) {
        const auto kept = previous_.stats->find(file->path);
        const auto hash = previous_.hashes.find(file->path);
        if (kept != previous_.stats->end() && hash != previous_.hashes.end() &&
            !isRecent(file->listed, options_.settled) && kept->second == PluginLibrary::statDigest(file->line)) {
          file->hash = hash->second;
          file->kept = true;
          file->digest = kept->second;
          continue;
        }
      }
      file->in = folder;
      if (workers_ > 1) {
        batch.push_back(file);
        if (batch.size() == kBatch) queue_.push(std::exchange(batch, {}));
      } else {
        readFile(*file, walkCache);
        file->in.reset();
      }
    }
    if (!batch.empty()) queue_.push(std::exchange(batch, {}));
    const bool keepOpen = openFolders_.load() < kMostOpenFolders;
    for (Item* sub : folders) pending.push_back({keepOpen ? folder : nullptr, folder->copy, sub});
  }
}

// By the Unicode scalar values of their NFC form, ties by their own bytes (PluginTree::sortedPaths).
void Pass::sortItems() {
  std::vector<std::pair<std::string, Item*>> keyed;
  keyed.reserve(items_.size());
  bool ascii = true;
  for (Item& item : items_) ascii = ascii && unicode::isASCII(item.path);
  for (Item& item : items_) keyed.emplace_back(ascii ? std::string() : unicode::nfc(item.path), &item);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->path < b.second->path;
  });
  sorted_.clear();
  sorted_.reserve(keyed.size());
  for (auto& [key, item] : keyed) sorted_.push_back(item);
}

bool Pass::finish(Result& out) {
  const std::filesystem::path place = copiesPlace();
  // Made already, by an earlier scan or another process: this one's staging isn't needed.
  if (auto made = options_.scratch.empty() ? PluginCopies::hold(name_, out.copy) : PluginCopies::Held{}) {
    out.held = std::move(made);
    return true;
  }
  if (copyFailed_) return false;
  // What this pass didn't write: links, and files whose bytes the earlier copy holds.
  // One folder of each side is open at a time: the paths come sorted, a folder's entries together.
  FolderCache into;
  std::string fromPath;
  UniqueFd from;
  if (!makeFolder(*copyTop_)) return false;
  for (Item* entry : sorted_) {
    Item& item = *entry;
    if (item.gone || item.missed || item.written || item.kind == 'd' || item.kind == 's') continue;
    const std::string parent = parentOf(item.path);
    const auto at = copyFolders_.find(parent);
    if (at == copyFolders_.end()) return fail("no folder for " + item.path);
    const int folder = copyFolder(at->second, into);
    if (folder < 0) return false;
    if (item.kind == 'l') {
      if (::symlinkat(item.destination.c_str(), folder, item.name.c_str()) != 0) {
        return fail(lastSystemError("symlink", item.path));
      }
      continue;
    }
    if (!previousCopy_) return fail("the bytes of " + item.path + " are in no copy");
    if (!from || fromPath != parent) {
      from.reset();
      const UniqueFd top(::openat(previousCopy_.fd.get(), name_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (top) from = openBeneath(top.get(), parent, O_PATH | O_DIRECTORY);
      if (!from) return fail(lastSystemError("open", parent));
      fromPath = parent;
    }
    if (::linkat(from.get(), item.name.c_str(), folder, item.name.c_str(), 0) == 0) continue;
    // Past the file system's link count: the earlier copy's bytes are copied instead.
    const UniqueFd source(::openat(from.get(), item.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source) return fail(lastSystemError("open", item.path));
    auto bytes = readAll(source.get(), item.path);
    if (!bytes) return fail(bytes.error().description());
    struct stat status {};
    ::fstat(source.get(), &status);
    UniqueFd file(::openat(folder, item.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           (status.st_mode & 0111) != 0 ? 0555 : 0444));
    if (!file) return fail(lastSystemError("open", item.path));
    if (auto wrote = writeSparse(file.get(), *bytes, item.path); !wrote) return fail(wrote.error());
    if (auto ended = finishSparse(file.get(), bytes->size(), item.path); !ended) return fail(ended.error());
  }
  into = {};
  from.reset();

  // Read-only from here on, with the record of what it holds beside it.
  for (auto& [path, folder] : copyFolders_) {
    if (!folder->made) continue;
    if (const UniqueFd fd = openBeneath(copyTop(), path, O_RDONLY | O_DIRECTORY)) ::fchmod(fd.get(), 0555);
  }
  std::string text = "{";
  for (const Item* item : sorted_) {
    if (item->gone || item->missed || (item->kind != 'f' && item->kind != 'l')) continue;
    if (text.size() > 1) text += ',';
    appendJSONString(text, item->path);
    text += ':';
    appendJSONString(text, item->hash);
  }
  text += '}';
  {
    UniqueFd file(::openat(staging_.get(), PluginCopies::recordName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444));
    if (!file) return fail(lastSystemError("open", PluginCopies::recordName));
    if (auto wrote = writeAll(file.get(), text); !wrote) return fail(wrote.error());
  }
  if (::renameat(store_.get(), stagingName_.c_str(), store_.get(), out.copy.c_str()) != 0) {
    if (errno != EEXIST && errno != ENOTEMPTY) return fail(lastSystemError("rename", (place / out.copy).string()));
    // Another made the same copy meanwhile.
    if (!options_.scratch.empty()) return fail(lastSystemError("rename", (place / out.copy).string()));
    out.held = PluginCopies::hold(name_, out.copy);
    if (!out.held) return fail("the copy " + out.copy + " went away as it was made");
    return true;
  }
  stagingName_.clear();
  // Still held: shared now, for the caller's reading.
  ::flock(staging_.get(), LOCK_SH);
  out.held.fd = std::move(staging_);
  out.held.root = copyRoot(out.copy);
  return true;
}

Result Pass::run(const std::filesystem::path& folder) {
  Result out;
  copyRootLength_ = copyRoot(std::string(64, '0')).string().size();
  if (!previous_.copy.empty()) previousCopy_ = PluginCopies::hold(name_, previous_.copy);
  // Opened once: everything below is reached from this descriptor, wherever its path leads later.
  const UniqueFd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!top) {
    out.listing.missed.push_back("");
    out.problem = "its folder can't be read: " + lastSystemError("open", folder.string()).description();
    return out;
  }

  std::vector<std::thread> readers;
  try {
    for (unsigned i = 1; i < options_.workers; ++i) {
      readers.emplace_back([this] {
        FolderCache cache;
        for (Queue::Batch batch = queue_.pop(); !batch.empty(); batch = queue_.pop()) {
          for (Item* item : batch) {
            readFile(*item, cache);
            item->in.reset();
          }
        }
      });
    }
  } catch (const std::system_error&) {
    // Without more threads the walk reads what it queued itself.
  }
  workers_ = readers.empty() ? 1 : options_.workers;
  walk(top);
  queue_.close();
  for (std::thread& reader : readers) reader.join();

  // The listing, hashes and kept statuses of what was read, in the order every digest takes paths.
  PluginTree::Listing& listing = out.listing;
  listing.read = true;
  if (rootMissed_) listing.missed.push_back("");
  // Whether the listing's statuses held while it was made, and whether every status read did.
  bool listingKept = rootKept_ && !rootMissed_;
  bool allKept = listingKept;
  const auto later = [&](const struct timespec& time) {
    const struct timespec& newest = listing.newest;
    if (time.tv_sec > newest.tv_sec || (time.tv_sec == newest.tv_sec && time.tv_nsec > newest.tv_nsec)) {
      listing.newest = time;
    }
  };
  sortItems();
  // tree hash, copy hash, the hashed part's status lines, the covered places' lines, the dependency fingerprint.
  Digest tree, copy, hashedLines, coveredLines, dependencyLines;
  const auto line = [](Digest& digest, const std::string& path, std::string_view text, std::string_view more = {}) {
    digest.add(path);
    digest.add(std::string_view("\0", 1));
    digest.add(text);
    digest.add(more);
    digest.add("\n");
  };
  const auto hashed = [](Digest& digest, const std::string& path, const std::string& hash) {
    digest.add(path);
    digest.add(std::string_view("\0", 1));
    digest.add(hash);
  };
  bool anyCovered = false;
  for (Item* entry : sorted_) {
    Item& item = *entry;
    if (item.gone) {
      listingKept = allKept = false;
      continue;
    }
    if (item.missed) {
      listing.missed.push_back(item.path);
      listingKept = allKept = false;
      if (item.kind == 'd' || item.hash.empty()) {
        item.gone = true;  // left out of everything below
        continue;
      }
    }
    later(item.listed.st_ctim);
    if (!item.kept) {
      allKept = false;
      if (item.kind == 'd') listingKept = false;
    }
    if (item.covered) {
      anyCovered = true;
      if (item.kind == 'l') item.line += "-" + item.destination;
      line(coveredLines, item.path, item.line);
      line(dependencyLines, item.path, item.line, item.kind == 'f' ? "-" + item.hash : std::string());
      if (item.kind == 'f' || item.kind == 'l') hashed(copy, item.path, item.hash);
    } else {
      line(hashedLines, item.path, item.line);
      if (item.kind != 'd') {
        hashed(tree, item.path, item.hash);
        hashed(copy, item.path, item.hash);
      }
    }
  }
  listing.missed = PluginTree::sortedPaths(std::move(listing.missed));
  out.hash = tree.hex();
  out.copy = copy.hex();
  out.dependencies = anyCovered ? dependencyLines.hex() : std::string();
  out.hashedFingerprint = hashedLines.hex();
  const std::string statusFingerprint = out.hashedFingerprint + coveredLines.hex();
  const bool settled = !PluginTree::isRecent(listing, options_.settled);
  {
    std::lock_guard hold(problemLock_);
    out.problem = problem_;
  }
  if (out.problem) {
    // Refused by what its whole listing says: the same listing is refused again without reading.
    if (listingKept && settled && !tooMany_) out.fingerprint = statusFingerprint;
  } else if (finish(out)) {
    if (allKept && settled) out.fingerprint = statusFingerprint;
    listing.base = out.held.root.string();
  } else {
    std::lock_guard hold(problemLock_);
    out.problem = copyProblem_.value_or("Vesk couldn't keep a copy of it to run from");
    out.copyFailed = true;
  }
  // The hashes and statuses kept, moved out of the items; the links and
  // entries that are neither files nor folders, for the validator.
  for (Item* entry : sorted_) {
    Item& item = *entry;
    if (item.gone || item.kind == 'd') continue;
    if (item.kind != 'f') {
      auto& lines = item.covered ? listing.covered : listing.stats;
      lines.emplace_hint(lines.end(), item.path, item.line);
    }
    if (item.kind == 's' && item.covered) continue;
    auto& hashes = item.covered ? out.covered : out.files;
    if (!item.kept || item.kind == 's') {
      hashes.emplace_hint(hashes.end(), std::move(item.path), std::move(item.hash));
      continue;
    }
    hashes.emplace_hint(hashes.end(), item.path, std::move(item.hash));
    out.stats.emplace_hint(out.stats.end(), std::move(item.path), std::move(item.digest));
  }
  // A staging folder not renamed into place is this pass's own: removed.
  std::lock_guard hold(stagingLock_);
  if (!stagingName_.empty() && store_) PluginCopies::removeTree(store_.get(), stagingName_);
  return out;
}

}  // namespace

Result read(const std::filesystem::path& folder, const std::string& name, const Previous& previous,
            const Options& options) {
  Pass pass(name, previous, options);
  return pass.run(folder);
}

std::string boundSentence(PluginTree::Listing::Cut cut, std::uint64_t mostEntries, std::uint64_t mostNameBytes) {
  using Cut = PluginTree::Listing::Cut;
  switch (cut) {
    case Cut::none: return {};
    case Cut::entries:
      return "it holds more than " + std::to_string(mostEntries) + " files and folders, the most a plugin may hold";
    case Cut::nameBytes:
      return "the names of its files and folders come to more than " + megabytes(mostNameBytes) +
             ", the most a plugin's names may come to";
    case Cut::sharedEntries:
      return "the plugins together hold more files and folders than a look at them reads, so this one was left unread";
    case Cut::sharedNameBytes:
      return "the names of the plugins' files and folders together come to more than a look at them reads, so this "
             "one was left unread";
  }
  return {};
}

std::string copyHash(const std::map<std::string, std::string>& files, const std::map<std::string, std::string>& covered) {
  if (covered.empty()) return PluginTree::treeHash(files);
  std::map<std::string, std::string> all = files;
  all.insert(covered.begin(), covered.end());
  return PluginTree::treeHash(all);
}

}  // namespace vesk::PluginPass
