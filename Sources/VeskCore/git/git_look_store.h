// The git guard's findings kept for later processes, so that a new process
// need not list a repository's settings and index again while nothing they
// rest on changed. One file per slot in a folder of the person's own, the
// slot chosen by the key: the form, then findings under their keys' SHA-256,
// the latest first, as many as the file's bound holds. Neither a key (which
// holds the environment) nor a settings file's bytes (the guard keeps them
// as their SHA-256, `digest`) is written in the clear. A slot of another form,
// a damaged or oversized one, or one in a folder or file that others could
// write holds no finding; the guard checks every file a finding rests on
// before it uses one, so an old finding is only a look made again. Changed
// under the folder's lock without a flush (a finding lost in a crash is a
// look made again). Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "vesk-remote/git_guard.h"

namespace vesk {

class GitLookStore final : public gitguard::Memory {
 public:
  // The store in `folder`, made (0700) at the first keep. A keep waits for
  // the folder's lock up to `lockWait`, then keeps nothing: a later run will.
  explicit GitLookStore(std::filesystem::path folder,
                        std::chrono::milliseconds lockWait = std::chrono::milliseconds(200))
      : folder_(std::move(folder)), lockWait_(lockWait) {}
  // "git-looks" in the support folder.
  static std::filesystem::path defaultFolder();

  bool recall(const char* key, std::size_t keyLength, gitguard::Bytes& value) override;
  void keep(const char* key, std::size_t keyLength, const char* value, std::size_t valueLength) override;
  bool digest(const char* bytes, std::size_t size, gitguard::Bytes& out) override { return digestOf(bytes, size, out); }
  // A file's bytes as every memory of this machine keeps them: their SHA-256.
  static bool digestOf(const char* bytes, std::size_t size, gitguard::Bytes& out);

  // The slots, and the most bytes one file holds: the store never takes
  // more than their product, whatever it is given.
  static constexpr std::size_t kSlots = 256;
  static constexpr std::size_t kMostFileBytes = 128 << 10;

  // The file a key is kept in.
  std::filesystem::path slotOf(const char* key, std::size_t keyLength) const;

 private:
  // The file of a key's SHA-256.
  std::filesystem::path slotFor(const std::string& digest) const;

  std::filesystem::path folder_;
  std::chrono::milliseconds lockWait_;
};

}  // namespace vesk
