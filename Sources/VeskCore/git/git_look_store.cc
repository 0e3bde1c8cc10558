#include "VeskCore/git/git_look_store.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/vesk_paths.h"

namespace vesk {

namespace {

// What every slot file begins with: its name and the guard's form.
constexpr std::string_view kFormName = "vesk git look ";
std::string header() { return fmt::format("{}{}\n", kFormName, gitguard::keptForm); }

// Written without a flush: a lost finding is only a look made again.
class UnflushedCalls final : public FileCalls {
 public:
  int flush(int) const override { return 0; }
};

const UnflushedCalls& unflushed() {
  static const UnflushedCalls* calls = new UnflushedCalls();  // never destroyed: any thread may write late
  return *calls;
}

// Whether what `fd` is stands as the person's own and only they can write it.
bool personsOwn(int fd, bool folder) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// What a finding is kept under: its key's SHA-256.
std::string keyDigest(const char* key, std::size_t keyLength) {
  const platform::SHA256Digest digest = platform::sha256(std::string_view(key, keyLength));
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// The findings of a slot file after its form, one by one: the key and the
// value, each after its length.
struct Findings {
  std::string_view rest;

  // False at the end, and at the first finding that isn't whole.
  bool next(std::string_view& key, std::string_view& value) {
    std::uint64_t lengths[2];
    if (rest.size() < sizeof lengths) return false;
    std::memcpy(lengths, rest.data(), sizeof lengths);
    rest.remove_prefix(sizeof lengths);
    if (lengths[0] > rest.size() || lengths[1] > rest.size() - lengths[0]) return false;
    key = rest.substr(0, lengths[0]);
    value = rest.substr(lengths[0], lengths[1]);
    rest.remove_prefix(lengths[0] + lengths[1]);
    return true;
  }
};

void putFinding(std::string& out, std::string_view key, std::string_view value) {
  const std::uint64_t lengths[2] = {key.size(), value.size()};
  out.append(reinterpret_cast<const char*>(lengths), sizeof lengths);
  out.append(key);
  out.append(value);
}

}  // namespace

std::filesystem::path GitLookStore::defaultFolder() { return VeskPaths::supportDirectory() / "git-looks"; }

std::filesystem::path GitLookStore::slotOf(const char* key, std::size_t keyLength) const {
  return slotFor(keyDigest(key, keyLength));
}

std::filesystem::path GitLookStore::slotFor(const std::string& digest) const {
  std::uint64_t number = 0;
  std::memcpy(&number, digest.data(), sizeof number);
  return folder_ / fmt::format("look-{:03}", number % kSlots);
}

bool GitLookStore::digestOf(const char* bytes, std::size_t size, gitguard::Bytes& out) {
  const platform::SHA256Digest digest = platform::sha256(std::string_view(bytes, size));
  out.append(digest.data(), digest.size());
  return !out.failed();
}

bool GitLookStore::recall(const char* key, std::size_t keyLength, gitguard::Bytes& value) {
  const std::string head = header();
  UniqueFd folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder || !personsOwn(folder.get(), true)) return false;
  const std::string wanted = keyDigest(key, keyLength);
  const std::string name = slotFor(wanted).filename().string();
  UniqueFd fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd || !personsOwn(fd.get(), false) || ::fstat(fd.get(), &st) != 0 ||
      st.st_size > static_cast<off_t>(kMostFileBytes)) {
    return false;
  }
  // Read whole, one byte past its size to see a file grown since.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t size = 0;
  while (size < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + size, bytes.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size != static_cast<std::size_t>(st.st_size)) return false;
  bytes.resize(size);
  const std::string_view text = bytes;
  if (!text.starts_with(head)) return false;
  Findings findings{text.substr(head.size())};
  std::string_view keptKey;
  std::string_view keptValue;
  while (findings.next(keptKey, keptValue)) {
    if (keptKey != wanted) continue;
    value.clear();
    value.append(keptValue.data(), keptValue.size());
    return !value.failed();
  }
  return false;
}

void GitLookStore::keep(const char* key, std::size_t keyLength, const char* value, std::size_t valueLength) {
  const std::string head = header();
  const std::string newKey = keyDigest(key, keyLength);
  if (head.size() + 2 * sizeof(std::uint64_t) + newKey.size() + valueLength > kMostFileBytes) return;
  // A process whose files may not grow to a slot's bound (ulimit -f) keeps
  // nothing: a write past its limit would end it.
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
      (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < static_cast<rlim_t>(kMostFileBytes))) {
    return;
  }
  if (!GuardedFile::makeFolders(folder_, 0700, unflushed())) return;
  {
    UniqueFd folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder || !personsOwn(folder.get(), true)) return;
  }
  auto lock = GuardedFile::Lock::at(folder_ / ".lock", lockWait_);
  if (!lock) return;
  // A link in a slot's place is not followed, even to nothing.
  const std::filesystem::path slot = slotFor(newKey);
  struct stat there {};
  if (::lstat(slot.c_str(), &there) == 0 ? !S_ISREG(there.st_mode) : errno != ENOENT) return;
  GuardedFile::Options options;
  options.mode = 0600;
  options.newFileMode = 0600;
  options.largest = kMostFileBytes;
  options.calls = &unflushed();
  (void)GuardedFile::change(*lock, slot, options, [&](const GuardedFile::Found& found) {
    // Replaced only when it is plainly ours: a slot file of any form (a
    // damaged one or another form's is only findings lost, rebuilt by later
    // looks). Anything else at its name stays as it is.
    const bool ours = found.state == GuardedFile::Found::State::read &&
                      std::string_view(found.bytes).starts_with(kFormName);
    if (found.state != GuardedFile::Found::State::missing && !ours) return GuardedFile::Decision::keep();
    std::string bytes = head;
    putFinding(bytes, newKey, std::string_view(value, valueLength));
    if (ours && std::string_view(found.bytes).starts_with(head)) {
      Findings earlier{std::string_view(found.bytes).substr(head.size())};
      std::string_view keptKey;
      std::string_view keptValue;
      while (earlier.next(keptKey, keptValue)) {
        if (keptKey == newKey) continue;
        if (bytes.size() + 2 * sizeof(std::uint64_t) + keptKey.size() + keptValue.size() > kMostFileBytes) break;
        putFinding(bytes, keptKey, keptValue);
      }
    }
    return GuardedFile::Decision::write(std::move(bytes));
  });
}

}  // namespace vesk
