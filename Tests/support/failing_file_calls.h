// A FileCalls for store tests: counts the opens, writes, flushes and renames
// a store makes and fails the N-th of one kind with an error, or stops the
// process right there as a kill would (in a forked child). Calls may come
// from several threads.
#pragma once

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include "VeskCore/core/guarded_file.h"

namespace vesk::test {

class FailingFileCalls : public FileCalls {
 public:
  enum class Kind { open, write, flush, rename };
  static constexpr std::array<Kind, 4> kinds{Kind::open, Kind::write, Kind::flush, Kind::rename};

  struct Fault {
    Kind kind = Kind::write;
    int nth = 1;
    bool stop = false;  // _exit(kStopped) at the call instead of failing it
  };
  static constexpr int kStopped = 86;

  FailingFileCalls() = default;
  explicit FailingFileCalls(Fault fault) : fault_(fault) {}

  static std::string nameOf(Kind kind) {
    switch (kind) {
      case Kind::open: return "open";
      case Kind::write: return "write";
      case Kind::flush: return "flush";
      case Kind::rename: return "rename";
    }
    return "call";
  }

  // The errno a failed call of the kind answers: a full disk for writes, an
  // input/output error for the rest.
  static int errorOf(Kind kind) { return kind == Kind::write ? ENOSPC : EIO; }

  int count(Kind kind) const { return counts_[static_cast<std::size_t>(kind)].load(); }
  bool fired() const { return fired_.load(); }

  // Called at a store's commit point (by GuardedFile, or by a store's step
  // hook): a fault after it may leave the save standing, one before it may not.
  void committed() const override {
    if (!committed_.exchange(true)) firedAtCommit_ = fired_.load();
  }
  // Whether the fault came before the commit point (for a store without
  // one: whether it came at all).
  bool firedBeforeCommit() const { return committed_ ? firedAtCommit_.load() : fired_.load(); }

  int open(const char* path, int flags, mode_t mode) const override {
    if (hit(Kind::open)) return -1;
    return FileCalls::open(path, flags, mode);
  }
  ssize_t write(int fd, const void* bytes, std::size_t count) const override {
    if (hit(Kind::write)) return -1;
    return FileCalls::write(fd, bytes, count);
  }
  int flush(int fd) const override {
    if (hit(Kind::flush)) return -1;
    return FileCalls::flush(fd);
  }
  int rename(const char* from, const char* to, unsigned flags) const override {
    if (hit(Kind::rename)) return -1;
    return FileCalls::rename(from, to, flags);
  }

 private:
  bool hit(Kind kind) const {
    const int n = ++counts_[static_cast<std::size_t>(kind)];
    if (!fault_ || fault_->kind != kind || fault_->nth != n) return false;
    if (fault_->stop) ::_exit(kStopped);
    fired_ = true;
    errno = errorOf(kind);
    return true;
  }

  std::optional<Fault> fault_;
  mutable std::array<std::atomic<int>, 4> counts_{};
  mutable std::atomic<bool> fired_{false};
  mutable std::atomic<bool> committed_{false};
  mutable std::atomic<bool> firedAtCommit_{false};
};

}  // namespace vesk::test
