// Taking a mirror entry out before acting on it: what the mirror removes or
// empties is moved out of the mirror in one step first (renamed aside, or
// exchanged with a placeholder), then what was taken out is judged, and it
// goes back when it holds the person's edit. A save that lands before the
// step is judged with the copy; one that lands after it lands beside the
// mirror's work, never under it. The place aside names the mirror path
// before anything moves there, so that a take-out a kill cut short is put
// back by the next start. Runs on the mirror queue.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "VeskCore/core/platform/replace_item.h"
#include "VeskCore/core/uuid.h"
#include "VeskCore/remote/mirror_aside.h"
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

std::string RemoteConnection::downloadsFolder() const { return map_.localRoot + ".downloads"; }

bool RemoteConnection::removeEntry(const std::string& serverPath, const std::string& local) {
  struct stat before;
  if (::lstat(local.c_str(), &before) != 0) return true;
  // Only what the mirror makes goes: a link or anything else the person put there stays.
  if (!S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode)) return false;
  step("removing", local);
  auto place = AsidePlace::make(downloadsFolder(), serverPath);
  // Nothing is taken out without a place that names it: the entry stays.
  if (!place) return false;
  const std::string aside = place->entry();
  if (::renameat2(AT_FDCWD, local.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
    // Gone meanwhile; anything that cannot be moved in one step (another disk) stays.
    return errno == ENOENT;
  }
  step("judging", local);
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
  auto place = AsidePlace::make(downloadsFolder(), serverPath);
  if (!place) return false;
  const std::string aside = place->entry();
  if (!MirrorFiles::createPlaceholder(aside, time) || ::lstat(aside.c_str(), &made) != 0) {
    ::unlink(aside.c_str());
    return false;
  }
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
  // A copy that cannot go back stays in its place for the next start.
  if (platform::exchangeItems(local, aside) != 0) return true;
  struct stat back;
  if (::lstat(aside.c_str(), &back) == 0 && !MirrorFiles::sameMovedVersion(back, made)) {
    if (platform::exchangeItems(local, aside) != 0) return false;
  }
  ::unlink(aside.c_str());
  return false;
}

void RemoteConnection::recoverTakeOuts() {
  for (auto& place : AsidePlace::leftBehind(downloadsFolder())) {
    const std::string taken = place.entry();
    struct stat status;
    // Gone: the place goes with it.
    if (::lstat(taken.c_str(), &status) != 0) continue;
    // A placeholder, or a download's bytes: the mirror's own, nothing of the person's.
    if (place.holdsOnlyOurs(taken)) {
      ::unlink(taken.c_str());
      continue;
    }
    const std::string& serverPath = place.serverPath();
    const std::string local = map_.local(serverPath);
    // A note naming no entry of this mirror: what it holds stays where it is.
    if (RemotePathMap::climbs(serverPath) || local == map_.localRoot) continue;
    MirrorFiles::mkdirs(std::filesystem::path(local).parent_path().string());
    // Back at its name, when nothing is there or only what the mirror put in its stead.
    if (::renameat2(AT_FDCWD, taken.c_str(), AT_FDCWD, local.c_str(), RENAME_NOREPLACE) == 0) continue;
    if (place.holdsOnlyOurs(local) && platform::exchangeItems(local, taken) == 0) {
      // What came out is judged again: a save that landed meanwhile is the newest and stays.
      if (place.holdsOnlyOurs(taken)) {
        ::unlink(taken.c_str());
        continue;
      }
      (void)platform::exchangeItems(local, taken);
    }
    // A folder's entries go back one by one.
    putBack(taken, local);
    if (::lstat(taken.c_str(), &status) != 0) continue;
    // The name holds a save of the person's made since: what was taken out
    // is kept beside it under a name of its own, held for the person.
    const std::string kept = local + ".kept-" + newUUID().substr(0, 8);
    if (::renameat2(AT_FDCWD, taken.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) != 0) continue;
    auto keptPath = map_.remote(kept);
    if (!keptPath || ::lstat(kept.c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      holdEditsBelow(kept);
    } else {
      holdEdit(*keptPath, kept, status);
    }
  }
}

}  // namespace vesk
