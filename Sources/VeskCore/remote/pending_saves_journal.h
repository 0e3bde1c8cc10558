// The journal beside a pending-saves record: changes the record could not
// take when they were made, added line by line without the record's lock
// (its holder may be stuck for long), each writer holding the journal
// shared while it adds, the record's lock holder holding it alone while it
// takes the journal in. Blocking; any thread.
#pragma once

#include <chrono>
#include <string>

#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/remote/pending_saves_file.h"

namespace vesk::PendingSavesJournal {

// The journal as read, and the descriptor it was read through.
struct Read {
  UniqueFd fd;
  PendingSavesFile::Journal journal;
  bool present = false;
  bool unreadable = false;
  bool foreign = false;  // a link, a folder or a device at its place: nothing the app wrote
};

// Reads the journal at `path`; with `alone`, first waits up to `wait` to
// hold it alone (writers add nothing while it is held so), and keeps it held
// through the answer's descriptor.
Read read(const std::string& path, bool alone, std::chrono::milliseconds wait);

// Moves what is not the app's journal (read as foreign) aside, so that
// changes can be kept again. Only the record's lock holder calls it.
void setAsideForeign(const GuardedFile::Lock& lock, const std::string& path);

}  // namespace vesk::PendingSavesJournal
