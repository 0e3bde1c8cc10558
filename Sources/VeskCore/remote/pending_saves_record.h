// The pending saves of one mirror as every app and connection on this home
// shares them, with the base of each mirror file (what the mirror last
// placed in it): one file beside the mirror folder, changed only by reading
// it, applying changes and writing the result through GuardedFile, all
// under a lock file beside it. Nobody writes a table of their own over it. A change that cannot be
// made so (the lock not had, the file unwritable) goes into a journal
// beside the record, which the next holder of the lock takes in, and which
// every reader reads with the record. A file that does not read whole is
// set aside, and every mirror file with content that it does not name stays
// unchecked, on disk, until it was compared with the server. Blocking; any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/remote_path_map.h"
#include "VeskCore/remote/pending_saves_file.h"

namespace vesk::PendingSavesRecord {

using Base = PendingSavesFile::Base;
using Change = PendingSavesFile::Change;

// What the record holds (its `journal` is always empty here).
using Table = PendingSavesFile::Contents;

// Why a change was not made: the record was left as it was.
enum class Refusal {
  locked,      // the lock was not had in time
  unreadable,  // the file is there but could not be read (a read error is no damage)
  unwritable,  // the new table, or setting a damaged file aside, failed
};

// Where one mirror's record lies.
struct Place {
  std::string file;  // the record
  std::string lock;  // its lock file
  std::string unknown;  // made while the record may lack changes: its saves are not known
  std::string journal;  // changes the record could not take yet
  RemotePathMap map;  // the mirror it speaks for
};
Place placeOf(const RemotePathMap& map);

// A file is read this far; past it, it is not one the app wrote.
constexpr std::size_t kLimit = 16 * 1024 * 1024;

// Under the lock: reads the record and takes in its journal, lets
// `whileHeld` (when given) act on the table as read and answer changes of
// its own, applies `changes` and those, and writes the result back when it
// differs from what was on disk or when the file was damaged; the journal
// then goes. Answers the table as it now is on disk. A record that cannot
// be read leaves a mark beside it; the first reader that can read it again
// takes every mirror file with content as unchecked, as for a damaged one.
tl::expected<Table, Refusal> change(const Place& place, const std::vector<Change>& changes,
                                    std::chrono::milliseconds wait,
                                    const std::function<std::vector<Change>(const Table&)>& whileHeld = {});

// Without the lock: adds the changes to the journal beside the record, in
// order, flushed to the disk. Answers whether they are there.
bool keep(const Place& place, const std::vector<Change>& changes, std::chrono::milliseconds wait);

// Without the lock: the table as the record and its journal tell it now.
// Where they do not read whole (or may lack changes), every mirror file with
// content is unchecked in it, unless `withMirror` is false: then one
// unchecked entry of the mirror's root stands for them (a quick look).
tl::expected<Table, Refusal> read(const Place& place, bool withMirror = true);

// A generation for a new save: random, so that apps sharing the record never
// give two saves the same one; never 0.
std::uint64_t newGeneration();

// Leaves the mark that the record may lack changes, flushed to the disk;
// answers whether it is there.
bool markUnknown(const Place& place);

}  // namespace vesk::PendingSavesRecord
