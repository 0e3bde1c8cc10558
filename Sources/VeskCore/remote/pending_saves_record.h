// The pending saves of one mirror as every app and connection on this home
// shares them: one file beside the mirror folder, changed only by reading
// it, applying a change and writing the result, all under a lock file beside
// it. Nobody writes a table of their own over it. A file that does not read
// whole is set aside, and every mirror file with content that it does not
// name stays unchecked, on disk, until it was compared with the server.
// Blocking; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <tl/expected.hpp>

#include "VeskCore/core/remote_path_map.h"

namespace vesk::PendingSavesRecord {

// What the record holds.
struct Table {
  std::map<std::string, std::int64_t> saves;      // server path to the base time of its save
  std::set<std::string> repairedNames;            // saves of an earlier format whose names were repaired
  std::map<std::string, std::int64_t> unchecked;  // server path to its mirror file's time when the damage was found
  bool operator==(const Table&) const = default;
};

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
  std::string unknown;  // made while the record cannot be read: its saves are not known
  RemotePathMap map;  // the mirror it speaks for
};
Place placeOf(const RemotePathMap& map);

// A file is read this far; past it, it is not one the app wrote.
constexpr std::size_t kLimit = 16 * 1024 * 1024;

// Under the lock: reads the record, applies `change` (when given) and writes
// the result back when it differs from what was read, or when the file was
// damaged. Answers the table as it now is on disk. A record that cannot be
// read leaves a mark beside it; the first reader that can read it again
// takes every mirror file with content as unchecked, as for a damaged one.
tl::expected<Table, Refusal> change(const Place& place, const std::function<void(Table&)>& change,
                                    std::chrono::milliseconds wait);

}  // namespace vesk::PendingSavesRecord
