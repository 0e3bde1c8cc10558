// The writers' lock of one file: a lock file of its own in ~/.vesk/locks, a
// folder only this user can write, so that no other user can hold a save of
// the person's files up (a lock on the file itself needs no more than a
// read descriptor). Named after the file's device and inode in hexadecimal,
// "DEVICE-INODE". One thread only; the waiting for it is the caller's.
#pragma once

#include <sys/types.h>

namespace vesk::remote {

class WritersLock {
 public:
  WritersLock() = default;
  WritersLock(const WritersLock&) = delete;
  WritersLock& operator=(const WritersLock&) = delete;

  // Opens (making it where missing) the lock file of the file with this
  // device and inode, in the folder under HOME, both checked to be this
  // user's own and closed to others. Answers the descriptor to lock, or -1
  // with errno (ENOLCK when HOME names no folder of this user's for it).
  int open(dev_t device, ino_t inode);
  // Whether the locked descriptor is still the file at the lock's name:
  // one taken after its holder removed it locks nothing.
  bool current(int fd) const;
  // The descriptor open() gave is locked and current: it is held from now.
  void hold(int fd) { held_ = fd; }
  bool held() const { return held_ >= 0; }
  // Removes the lock file while it is still held, then lets it go.
  void drop();

 private:
  int folder_ = -1;
  int held_ = -1;
  char name_[48] = {};
};

// The longest the writers' lock is waited for, in seconds: 60, or
// VESK_REMOTE_LOCK_SECONDS (whole seconds, at least 1).
long long writers_lock_seconds();

}  // namespace vesk::remote
