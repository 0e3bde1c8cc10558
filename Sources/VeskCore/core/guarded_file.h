// GuardedFile: the one way a store touches its files, ours (state) and the
// person's (settings files we edit). A change holds the file's lock, reads
// what the file holds then, hands those bytes to the caller's change (which
// merges its own edit into them, never writing back a whole value read
// earlier) and writes the result through a temporary beside the file,
// flushed, then put in place and the folder flushed; it answers the first
// step that failed. Other programs write the same files without our lock
// (an editor saving in place, an agent saving by rename): before the new
// file goes in, the file at the name must still be the one read, as it was
// read, and once the new file stands the old one must still hold what was
// read; when either is not so, the change is made again to what the file
// holds then, so another writer's save is merged, never written over (all
// but one save in place no replacing writer can see: one whose open looked
// the file up before the new file went in and empties it only after that
// last look, which then writes into the file replaced). A damaged file is
// moved aside only under the lock and only while it is still the file that
// was read. Temporaries a killed change left are swept
// under the lock. Stores of several files take the same steps one by one,
// each showing the lock they hold. Every system call that changes a file
// goes through FileCalls, which a test replaces to fail the N-th call of a
// kind. Blocking, on the caller's thread; any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "VeskCore/core/system_error.h"
#include "VeskCore/core/unique_fd.h"

namespace vesk {

// The system calls of the guarded steps, each answering as the call does (-1
// and errno on failure). The system's are the default; a test passes its own.
class FileCalls {
 public:
  virtual ~FileCalls() = default;
  // open(2); every open of a guarded step (reading, a temporary, a folder to flush).
  virtual int open(const char* path, int flags, mode_t mode) const;
  // write(2), one call of a write loop.
  virtual ssize_t write(int fd, const void* bytes, std::size_t count) const;
  // fsync(2), after EINTR again.
  virtual int flush(int fd) const;
  // renameat2(2) with 0, RENAME_NOREPLACE or RENAME_EXCHANGE.
  virtual int rename(const char* from, const char* to, unsigned flags) const;
  // unlink(2).
  virtual int unlink(const char* path) const;
  // rmdir(2).
  virtual int removeFolder(const char* path) const;
  // mkdir(2).
  virtual int makeFolder(const char* path, mode_t mode) const;
  // fcntl(2) F_SETLEASE: a read lease (F_RDLCK) on a file opened for reading
  // is refused with EAGAIN while any process holds the file open for writing.
  virtual int lease(int fd, int type) const;
  // Told when a change's new file (or its removal, or a set-aside) stands
  // for good: what fails after it no longer takes the change back.
  virtual void committed() const {}
};

// The real calls.
const FileCalls& systemFileCalls();

// The first step that failed: its call ("mkdir", "flock", "open", "read",
// "write", "fsync", "rename", "unlink", "rmdir"), the path and errno. A
// change given up because another program kept changing the file is
// "rename" with EAGAIN (a sentence says so); one refused because another program is writing the
// file in place is "write" with EBUSY, and says so in `sentence`; one given
// up because another program held the lock past the wait is "flock" with
// EWOULDBLOCK, and says so. Each such sentence names the other program as
// far as the system tells (its name and process id), and says that trying
// again will do. A write refused because the file has a second name (a hard
// link), which a new file put in its place would part from it, is "rename"
// with EMLINK, and says so.
struct GuardedFileFailure {
  SystemError system{};
  // Only the flush of the folder failed: the new file is in place and every
  // reader sees it, but a crash may yet take it back.
  bool committed = false;
  // Said in place of the system error, when there is one.
  std::string sentence{};

  // The sentence, else the system error's: "fsync /a/b: Input/output error".
  std::string description() const { return sentence.empty() ? system.description() : sentence; }
  bool operator==(const GuardedFileFailure&) const = default;
};

namespace GuardedFile {

using Failure = GuardedFileFailure;

// A held lock on a store's files; released when dropped. Only a holder may
// change, move aside or sweep the files it guards: every such step asks for it.
class Lock {
 public:
  // The lock file ".<name>.lock" beside `file` (made 0600, never through a
  // link), waited for up to `wait`; fails with "open" or with "flock" and
  // EWOULDBLOCK when the wait ends.
  [[nodiscard]] static tl::expected<Lock, Failure> beside(const std::filesystem::path& file,
                                                          std::chrono::milliseconds wait);
  // The lock file at `lockFile` itself.
  [[nodiscard]] static tl::expected<Lock, Failure> at(const std::filesystem::path& lockFile,
                                                      std::chrono::milliseconds wait);
  // The folder itself, for the person's folders where no file of ours may stand.
  [[nodiscard]] static tl::expected<Lock, Failure> onFolder(const std::filesystem::path& folder,
                                                            std::chrono::milliseconds wait);

  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&&) noexcept = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  explicit Lock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// What stood at a file's path when it was read.
struct Found {
  enum class State {
    missing,     // nothing (danglingLink: a link to nothing stands there)
    read,        // a regular file of at most the limit: `bytes`
    notAFile,    // a folder, a pipe, a device
    tooLarge,    // a regular file over the limit
    unreadable,  // the open or a read failed: `error`
  };
  State state = State::missing;
  std::string bytes{};
  SystemError error{};
  bool danglingLink = false;
  mode_t mode = 0;     // type and permission bits of what stands there
  dev_t device = 0;    // which file was read, its size and time then
  ino_t inode = 0;
  off_t size = 0;
  nlink_t links = 0;   // how many names the file has
  struct timespec modified {};
  struct timespec statusChanged {};

  // A file read whose mode denies its owner writing: the person made it
  // read-only, and replacing it (a new file put in its place) would go round that.
  bool readOnly() const { return state == State::read && (mode & S_IWUSR) == 0; }
};

// The file (links followed) as it stands, read whole up to `largest` bytes
// without ever blocking on it. Needs no lock: a guarded file is only ever
// replaced whole, so a reader sees the old file or the new one.
[[nodiscard]] Found read(const std::filesystem::path& file, std::size_t largest,
                         const FileCalls& calls = systemFileCalls());

// What the caller's change makes of the file read under the lock.
struct Decision {
  enum class Kind {
    keep,    // nothing is written (a refusal too: the caller keeps its reason)
    write,   // `bytes` replace the file
    create,  // `bytes` become the file only where nothing stands at the rename
    remove,  // the file goes: renamed aside, then deleted only while it is the file read
  };
  Kind kind = Kind::keep;
  std::string bytes{};
  // The file read is damaged: moved aside first, to "<file>.damaged" (or
  // ".damaged-N", N from 2, when that is taken), never written over.
  bool setAside = false;
  // The file read is damaged and the change refuses it, keeping it: the
  // refusal stands only once the file has stood so for a moment (a save in
  // place half done reads as damaged).
  bool damaged = false;

  static Decision keep() { return {}; }
  static Decision write(std::string bytes) { return {Kind::write, std::move(bytes), false}; }
  static Decision create(std::string bytes) { return {Kind::create, std::move(bytes), false}; }
  static Decision remove() { return {Kind::remove, {}, false}; }
  static Decision movedAside() { return {Kind::keep, {}, true}; }
  static Decision replacedAfterSettingAside(std::string bytes) { return {Kind::write, std::move(bytes), true}; }
  static Decision refusedAsDamaged() { return {Kind::keep, {}, false, true}; }
};

struct Options {
  enum class LockPlace { besideFile, folder };
  LockPlace lock = LockPlace::besideFile;
  std::chrono::milliseconds lockWait{10'000};
  // Larger files are not read (tooLarge).
  std::size_t largest = 64 << 20;
  // A new file's mode; an existing file keeps its own.
  mode_t newFileMode = 0644;
  // The mode every write gives the file, whatever it had.
  std::optional<mode_t> mode{};
  // Missing folders on the way to the file are made with this mode before
  // the lock is taken (and taken away again when one cannot be made).
  std::optional<mode_t> makeFolders{};
  // Where a damaged file is set aside: the first of asideNames(1) …
  // asideNames(asideMost) where nothing stands; unset, "<file>.damaged" or
  // ".damaged-N".
  std::function<std::filesystem::path(int)> asideNames{};
  int asideMost = 100;
  // How many times a change is made at most: once, and again each time
  // another writer, who does not take the lock, changed the file meanwhile.
  int attempts = 16;
  const FileCalls* calls = nullptr;  // nullptr: the system's

  const FileCalls& system() const { return calls ? *calls : systemFileCalls(); }
};

// How a change went.
struct Changed {
  bool written = false;  // write or create put new bytes in place
  bool removed = false;
  std::optional<std::filesystem::path> setAside{};  // where the damaged file went
};

using Change = std::function<Decision(const Found&)>;

// Takes the file's lock, sweeps the temporaries killed changes left, reads
// the file (links followed) and does what `change` decides: a write goes
// through a new temporary beside the file (the old file's mode, or the
// options'), flushed, then put in place and the folder flushed.
//
// Other programs write the file without the lock. A file read as blank, or
// changed lately, may be a save in place half done (an editor empties the
// file, then writes it). It is taken at once when no process holds it open
// for writing; while one does, it is read again until let go, for a second
// at most, and then the change is refused ("write" with EBUSY, with a
// sentence) and the file stays, unless it holds something and stood so since
// a moment before the change began. Where that cannot be told (no lease is
// granted on the file), it is taken once this process has seen it stand so,
// by the steady clock, for a moment (a second when blank); one still
// changing after two seconds is refused the same way. No file's time is
// read against the clock. Before anything
// is put in place, the file at the name must still be the one read (device,
// inode, size and time; for a file that was missing, still nothing); the new
// file then takes the old one's place in one exchange, and the old one must
// still hold the bytes read, else the exchange is undone. Where either is
// not so, `change` is asked again with what the file holds then, up to
// options.attempts times ("rename" with EAGAIN after that, nothing written):
// it must answer from what it is given alone. A file to set aside is moved
// only when it is still the one read, and once this process has seen it
// stand unchanged for a moment, by the steady clock (a save in place half
// done reads as damaged): until then it is read again.
//
// A file with a second name (a hard link) is never written: the change is
// refused ("rename" with EMLINK) and both names keep it as it was. A change
// that refuses the file as damaged is asked again until the file has stood
// so for a moment, and is refused as a file another program is writing
// ("write" with EBUSY) when it keeps changing for longer.
//
// Answers the first failed step; before the new file is in place, the old
// file stands as it was and no temporary stays.
[[nodiscard]] tl::expected<Changed, Failure> change(const std::filesystem::path& file, const Options& options,
                                                    const Change& change);
// The same under a lock the caller holds already (options.lock unused).
[[nodiscard]] tl::expected<Changed, Failure> change(const Lock& lock, const std::filesystem::path& file,
                                                    const Options& options, const Change& change);
// A change that writes `bytes` whatever the file holds: for files only the
// lock's holder writes, each rebuilt whole from what that holder keeps (one
// with a second name too: that name keeps the old file).
[[nodiscard]] tl::expected<Changed, Failure> replace(const Lock& lock, const std::filesystem::path& file,
                                                     std::string_view bytes, const Options& options);

// -- The steps one by one, for stores of several files --

// A file written whole and flushed beside its place (links of the place
// followed) under a temporary name that sweep() knows. Removed when dropped,
// unless placed or kept.
class Staged {
 public:
  Staged(Staged&& other) noexcept;
  Staged& operator=(Staged&&) = delete;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged();

  const std::filesystem::path& temporary() const { return temporary_; }
  const std::filesystem::path& target() const { return target_; }
  // Leaves the temporary where it is: a journal names it.
  void keep() { owned_ = false; }

 private:
  friend tl::expected<Staged, Failure> stage(const Lock&, const std::filesystem::path&, std::string_view,
                                             const Options&);
  friend tl::expected<Staged, Failure> stageCopy(const Lock&, const std::filesystem::path&,
                                                 const std::filesystem::path&, bool, const Options&);
  friend tl::expected<void, Failure> place(const Lock&, Staged&, const Options&);
  Staged(std::filesystem::path temporary, std::filesystem::path target, const FileCalls& calls, UniqueFd fd)
      : temporary_(std::move(temporary)), target_(std::move(target)), calls_(&calls), fd_(std::move(fd)) {}

  std::filesystem::path temporary_;
  std::filesystem::path target_;
  const FileCalls* calls_;
  // Held open for writing while the staged file lives: a sweep leaves a
  // temporary some process holds so, which no killed change left.
  UniqueFd fd_;
  bool owned_ = true;
};

// `bytes` staged for `file`. Fails ("open", "write", "fsync") with nothing
// left, and ("rename" with EISDIR) when a folder stands in the file's place,
// which no rename replaces.
[[nodiscard]] tl::expected<Staged, Failure> stage(const Lock& lock, const std::filesystem::path& file,
                                                  std::string_view bytes, const Options& options);
// The bytes of the regular file `from` staged for `file`; with `keepTimes`
// the copy keeps the modification time of `from`.
[[nodiscard]] tl::expected<Staged, Failure> stageCopy(const Lock& lock, const std::filesystem::path& from,
                                                      const std::filesystem::path& file, bool keepTimes,
                                                      const Options& options);
// Renames the staged file into its place and flushes the folder.
[[nodiscard]] tl::expected<void, Failure> place(const Lock& lock, Staged& staged, const Options& options);
// rename(from, to), nothing flushed.
[[nodiscard]] tl::expected<void, Failure> rename(const Lock& lock, const std::filesystem::path& from,
                                                 const std::filesystem::path& to,
                                                 const FileCalls& calls = systemFileCalls());
// rename(from, to) only where nothing stands at `to`: fails ("rename" with
// EEXIST) when anything is there.
[[nodiscard]] tl::expected<void, Failure> renameNew(const Lock& lock, const std::filesystem::path& from,
                                                    const std::filesystem::path& to,
                                                    const FileCalls& calls = systemFileCalls());
// Swaps two existing items in one step.
[[nodiscard]] tl::expected<void, Failure> exchange(const Lock& lock, const std::filesystem::path& first,
                                                   const std::filesystem::path& second,
                                                   const FileCalls& calls = systemFileCalls());
// Removes a file (not a folder); true when one was there.
[[nodiscard]] tl::expected<bool, Failure> remove(const Lock& lock, const std::filesystem::path& file,
                                                 const FileCalls& calls = systemFileCalls());
// Removes an empty folder; true when one was there.
[[nodiscard]] tl::expected<bool, Failure> removeFolder(const Lock& lock, const std::filesystem::path& folder,
                                                       const FileCalls& calls = systemFileCalls());
// Removes a folder and everything in it (links are removed, not followed).
[[nodiscard]] tl::expected<void, Failure> removeTree(const Lock& lock, const std::filesystem::path& folder,
                                                     const FileCalls& calls = systemFileCalls());
// Writes a new file of exactly `mode` where nothing stands, flushed; fails
// ("open" with EEXIST) when anything is there. A failed write removes it again.
[[nodiscard]] tl::expected<void, Failure> writeNew(const Lock& lock, const std::filesystem::path& file,
                                                   std::string_view bytes, mode_t mode,
                                                   const FileCalls& calls = systemFileCalls());
// Moves the file read as `found` to "<file>.damaged" (or ".damaged-N") when
// it is still the file at the path; answers where it went.
[[nodiscard]] tl::expected<std::filesystem::path, Failure> setAside(const Lock& lock, const std::filesystem::path& file,
                                                                    const Found& found,
                                                                    const FileCalls& calls = systemFileCalls());
// The same, to the first of names(1) … names(most) where nothing stands, for
// a store that names its damaged files its own way.
[[nodiscard]] tl::expected<std::filesystem::path, Failure> setAside(
    const Lock& lock, const std::filesystem::path& file, const Found& found,
    const std::function<std::filesystem::path(int)>& names, int most, const FileCalls& calls = systemFileCalls());
// Flushes a folder, so that renames in it are on the disk.
[[nodiscard]] tl::expected<void, Failure> flushFolder(const std::filesystem::path& folder,
                                                      const FileCalls& calls = systemFileCalls());
// Makes the folder and its missing parents with `mode`; when one cannot be
// made, those made here are taken away again. Needs no lock: a folder is
// made once and never replaced.
[[nodiscard]] tl::expected<void, Failure> makeFolders(const std::filesystem::path& folder, mode_t mode,
                                                      const FileCalls& calls = systemFileCalls());
// Removes the temporaries that killed changes of `file` left (links of the
// file followed), never one that a process holds open for writing, as the
// holder of another lock on the file does with what it staged; answers how
// many went.
[[nodiscard]] std::size_t sweep(const Lock& lock, const std::filesystem::path& file,
                                const FileCalls& calls = systemFileCalls());

// A journal beside a store's file: lines added without the file's lock (its
// holder may be stuck for long), each adder holding the journal shared while
// it adds, the file's lock holder holding it alone while it takes the
// journal in and then removes it.
namespace Journal {

// The journal as read, and the descriptor it was read through.
struct Read {
  UniqueFd fd;
  std::string bytes{};   // at most the limit
  bool present = false;
  bool unreadable = false;
  bool foreign = false;  // a link, a folder or a device at its place: no journal
  bool cut = false;      // longer than the limit
};

// Reads the journal at `path`, at most `largest` bytes; with `alone` (the
// file's lock holder), sweeps what killed adds made, waits up to `wait` to
// hold it alone (no add meanwhile) and keeps it held through the descriptor.
Read read(const std::filesystem::path& path, std::size_t largest, bool alone, std::chrono::milliseconds wait,
          const FileCalls& calls = systemFileCalls());

// Adds `lines` at the journal's end, whole and flushed; a missing journal is
// made first, whole, with `header()` as its first bytes. A journal taken in
// and removed meanwhile gets the lines in its successor. False when they
// could not be added within `wait`.
[[nodiscard]] bool add(const std::filesystem::path& path, std::string_view lines,
                       const std::function<std::string()>& header, std::chrono::milliseconds wait,
                       const FileCalls& calls = systemFileCalls());

// Sets aside what was read as foreign at the journal's place (never over an
// earlier set-aside), so that lines can be added again; only the holder of
// the file's lock.
void setAsideForeign(const Lock& lock, const std::filesystem::path& path, const FileCalls& calls = systemFileCalls());

// Makes an empty mark at `path` where none stands, flushed: it tells every
// reader not to trust the file alone. Needs no lock; the file's lock holder
// removes it.
[[nodiscard]] bool mark(const std::filesystem::path& path, const FileCalls& calls = systemFileCalls());

}  // namespace Journal

}  // namespace GuardedFile
}  // namespace vesk
