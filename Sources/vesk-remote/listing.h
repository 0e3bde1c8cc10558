// Folder listing shared by `scan` and `watch`: entry records, marker records,
// exclude patterns and the budget of entries and bytes. One thread only.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "vesk-remote/io.h"

namespace vesk::remote {

constexpr int kMaxExcludes = 256;
// A record's bytes beside its path: the kind, three tabs, two numbers of at
// most 20 characters each and the NUL.
constexpr long long kRecordFrame = 45;
constexpr long long kDefaultBudget = 200000;
// The bytes of entry records a listing may print: within what the app keeps
// of one answer (64 MiB), with room for the rest of it.
constexpr long long kDefaultByteBudget = 48LL << 20;
constexpr std::size_t kPathBuffer = 8192;

struct ListingState {
  const char* excludes[kMaxExcludes];
  int excludeCount = 0;
  long long budget = kDefaultBudget;  // entries scan_directory may still print
  long long byteBudget = kDefaultByteBudget;  // bytes of their records it may still print
  bool partial = false;               // some folder could not be opened
};

ListingState& listing();

// Splits list at commas (empty pieces skipped) and keeps the pieces as
// patterns while fewer than 256 are held. The list must outlive the process
// state (argument strings do).
void add_excludes(char* list);
// True when name equals a pattern or matches it as a shell wildcard.
bool is_excluded(const char* name);

// Writes the entry record of path to standard output.
void print_entry(const char* path);
// Writes to `to` the entry record of path from its no-follow status `own`;
// a link takes its size from `target`, the status it leads to (none: the
// link leads nowhere). The time is always own's.
void write_entry_record(Output& to, const struct stat& own, const struct stat* target, const char* path);
// Writes to `to` the record of a path that cannot be examined.
void write_gone_record(Output& to, const char* path);
// Writes a marker record ("!" and a word, then NUL).
void print_marker(const char* marker);
// Lists the entries below path (depth 1: its own entries only; 0 or less:
// no limit), depth first, within the budget: an entry whose record would
// pass the bytes left ends the listing as one past the entry budget does
// (the entry budget is then used up).
void scan_directory(const char* path, int depth);

// The `scan` job; argv[0] is "scan". Answers the exit code.
int run_scan(int argc, char** argv);

}  // namespace vesk::remote
