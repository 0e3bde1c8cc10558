// Taking a mirror entry out before acting on it: what the mirror removes or
// empties is moved out of the mirror in one step first (renamed aside, or
// exchanged with a placeholder), then what was taken out is judged, and it
// goes back when it holds the person's edit. A save that lands before the
// step is judged with the copy; one that lands after it lands beside the
// mirror's work, never under it. Runs on the mirror queue.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "VeskCore/core/platform/replace_item.h"
#include "VeskCore/core/uuid.h"
#include "VeskCore/remote/mirror_files.h"
#include "VeskCore/remote/mirror_state.h"

namespace vesk {

namespace {

// Puts what was taken out back at its name, never over what came there
// since: a folder's entries go back one by one into a folder that came.
// What cannot go back stays where it lies.
void putBack(const std::string& aside, const std::string& local) {
  if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, local.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EEXIST && errno != ENOTEMPTY) return;
  struct stat there, taken;
  if (::lstat(local.c_str(), &there) != 0 || ::lstat(aside.c_str(), &taken) != 0 || !S_ISDIR(there.st_mode) ||
      !S_ISDIR(taken.st_mode)) {
    return;
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(aside, error)) {
    putBack(entry.path().string(), local + "/" + entry.path().filename().string());
  }
  ::rmdir(aside.c_str());
}

}  // namespace

void RemoteConnection::step(std::string_view name, const std::string& local) const {
  if (options_.mirrorStep) options_.mirrorStep(name, local);
}

std::string RemoteConnection::asideName() {
  const std::string folder = map_.localRoot + ".downloads";
  MirrorFiles::privateFolder(folder);
  return folder + "/aside-" + newUUID();
}

bool RemoteConnection::removeEntry(const std::string& serverPath, const std::string& local) {
  struct stat before;
  if (::lstat(local.c_str(), &before) != 0) return true;
  // Only what the mirror makes goes: a link or anything else the person put there stays.
  if (!S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode)) return false;
  step("removing", local);
  const std::string aside = asideName();
  if (::renameat2(AT_FDCWD, local.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
    // Gone meanwhile; anything that cannot be moved in one step (another disk) stays.
    return errno == ENOENT;
  }
  struct stat taken;
  if (::lstat(aside.c_str(), &taken) != 0) return true;
  bool keep;
  if (S_ISDIR(taken.st_mode)) {
    keep = holdsPendingSave(serverPath) || holdEditsBelow(local, aside);
  } else if (S_ISREG(taken.st_mode)) {
    // The move changed only its status time: the version looked at is judged as it was then.
    keep = isSavingPath(serverPath) ||
           holdEdit(serverPath, local, MirrorFiles::sameMovedVersion(taken, before) ? before : taken, aside);
  } else {
    keep = true;
  }
  if (keep) {
    putBack(aside, local);
    return false;
  }
  MirrorFiles::removeAll(aside);
  return true;
}

bool RemoteConnection::emptyCopy(const std::string& serverPath, const std::string& local, std::int64_t time) {
  struct stat before, made;
  if (::lstat(local.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
  const std::string aside = asideName();
  if (!MirrorFiles::createPlaceholder(aside, time) || ::lstat(aside.c_str(), &made) != 0) return false;
  step("emptying", local);
  if (platform::exchangeItems(local, aside) != 0) {
    // Gone meanwhile, or storage that cannot exchange: the copy stays as it is.
    ::unlink(aside.c_str());
    return false;
  }
  // The copy taken out now lies at the aside name.
  step("judging", local);
  struct stat out;
  bool keep = ::lstat(aside.c_str(), &out) != 0 || !S_ISREG(out.st_mode) || isSavingPath(serverPath);
  if (!keep && out.st_size > 0) {
    keep = holdEdit(serverPath, local, MirrorFiles::sameMovedVersion(out, before) ? before : out, aside);
  }
  if (!keep) {
    ::unlink(aside.c_str());
    return true;
  }
  // Back in one step. What comes out is the placeholder as it was made,
  // or a save that landed meanwhile: by a rename, or in place on the
  // placeholder itself (judged by its size and time, not its identity).
  // That one, the newest, goes back in its stead, and the copy gives way.
  if (platform::exchangeItems(local, aside) != 0) return true;
  struct stat back;
  if (::lstat(aside.c_str(), &back) == 0 && !MirrorFiles::sameMovedVersion(back, made)) {
    if (platform::exchangeItems(local, aside) != 0) return false;
  }
  ::unlink(aside.c_str());
  return false;
}

}  // namespace vesk
