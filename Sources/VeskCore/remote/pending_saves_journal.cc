/*
 * Connects the journal's text form with the guarded file that holds it. Reading hands the bytes to
 * decodeJournal and passes the file's state on beside the result; keeping turns changes into lines
 * and adds them in one call.
 */
#include "VeskCore/remote/pending_saves_journal.h"

#include <filesystem>

#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/uuid.h"
#include "VeskCore/remote/mirror_files.h"
#include "VeskCore/remote/pending_saves_record.h"

namespace vesk {

namespace PendingSavesJournal {

Read read(const std::string& path, bool alone, std::chrono::milliseconds wait) {
  GuardedFile::Journal::Read taken = GuardedFile::Journal::read(path, PendingSavesRecord::kLimit, alone, wait);
  Read read;
  read.fd = std::move(taken.fd);
  read.present = taken.present;
  read.unreadable = taken.unreadable;
  read.foreign = taken.foreign;
  // The journal stays at its defaults here, which say whole, so callers must look at present and
  // unreadable first.
  if (!taken.present || taken.unreadable) return read;
  read.journal = PendingSavesFile::decodeJournal(taken.bytes);
  if (taken.cut) read.journal.whole = false;
  return read;
}

void setAsideForeign(const GuardedFile::Lock& lock, const std::string& path) {
  GuardedFile::Journal::setAsideForeign(lock, path);
}

}  // namespace PendingSavesJournal

namespace PendingSavesRecord {

// Every line is encoded before anything is added, so one change that cannot be encoded means that
// none is kept. The leading line end gives an empty line, which decodeJournal skips.
bool keep(const Place& place, const std::vector<Change>& changes, std::chrono::milliseconds wait) {
  if (changes.empty()) return true;
  std::string lines = "\n";  // a line cut short before stays apart from these
  for (const auto& each : changes) {
    auto line = PendingSavesFile::journalLine(each);
    if (!line) return false;
    lines += *line;
  }
  MirrorFiles::privateFolder(std::filesystem::path(place.file).parent_path().string());
  return GuardedFile::Journal::add(place.journal, lines, [] { return PendingSavesFile::journalHeader(newUUID()); },
                                   wait);
}

bool markUnknown(const Place& place) { return GuardedFile::Journal::mark(place.unknown); }

}  // namespace PendingSavesRecord

}  // namespace vesk
