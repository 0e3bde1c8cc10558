// The text of a mirror's pending-saves record: one compact JSON object of
// server paths to base times. A server path that is not UTF-8, or that holds
// U+FFFD, is written as "%" and the path with "%", control bytes and every
// byte from 0x80 up as "%" and two hex digits, so that its bytes come back
// whole (a path of the file always starts with "/"). A plain key holding
// U+FFFD therefore comes from an earlier format, which wrote such names
// repaired: it names no file the server surely has. A key of "?" and a
// path's key marks a mirror file not yet checked against the server since
// the record was found damaged; its value is that file's time then. A key
// of "#" and a path's key holds the generation of the path's newest save; a
// key of "=" and a path's key holds the base of the path's mirror file (an
// array: size, time, digest, device, inode, change time in nanoseconds);
// the key "!journal" holds how much of which journal the record took in.
// The journal beside the record holds changes the record could not take
// when they were made: a first line "vesk-journal" and its id, then one
// change per line, each a JSON array. Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::PendingSavesFile {

// What the mirror last placed in one of its files, from a fetch or a save
// the server took: any file that is not this is the person's.
struct Base {
  std::int64_t size = 0;    // bytes
  std::int64_t time = 0;    // the server's modification time of these bytes, ms
  std::string digest;       // of the bytes, MirrorFiles' digest text
  // The mirror file as it was left (device, inode, status change time in
  // nanoseconds): while all three are the same, nothing wrote to it since.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t changed = 0;
  bool operator==(const Base&) const = default;
};

// Which journal the record took in, and how many of its bytes.
struct JournalMark {
  std::string id;
  std::int64_t merged = 0;
  bool operator==(const JournalMark&) const = default;
};

// What a record holds.
struct Contents {
  std::map<std::string, std::int64_t> saves;          // server path to the base time of its save
  std::set<std::string> repairedNames;                // keys of the earlier format, repaired with U+FFFD
  std::map<std::string, std::int64_t> unchecked;      // mirror files whose edits are not known, to their times
  std::map<std::string, std::int64_t> generations;    // server path to the generation of its newest save
  std::map<std::string, Base> bases;                  // server path to what the mirror last placed there
  std::optional<JournalMark> journal;
  bool operator==(const Contents&) const = default;
};

// What a file's text gave.
struct Loaded : Contents {
  bool whole = true;  // false: some of the text did not read
  bool operator==(const Loaded&) const = default;
};

// The file's text; nothing when it cannot be encoded. Paths among
// `repairedNames` keep their plain key, so they are known again when read.
std::optional<std::string> encode(const Contents& contents);
std::optional<std::string> encode(const std::map<std::string, std::int64_t>& saves,
                                  const std::set<std::string>& repairedNames = {},
                                  const std::map<std::string, std::int64_t>& unchecked = {});

// The saves in a file's text. A text that is no object of integer times is
// not whole: the entries that read are kept all the same, up to where a text
// cut short (or a stray byte) ends them, and a value that is no integer is
// left out. A "%" key whose escapes do not read is left out and does not
// make the text less whole.
Loaded decode(std::string_view text);

// One change of the record, as the journal keeps it.
struct Change {
  enum class Kind {
    save,       // a save made: the path is pending (its base time kept if it was), generation set
    rebase,     // the path's save is now based on `time`
    delivered,  // the save of generation `generation` reached the server: gone, unless saved since
    drop,       // the path's save is given up
    unsettled,  // a mirror file that may hold an edit: pending at `time` unless it is already
    checked,    // the mirror file was compared with the server
    base,       // the mirror file now holds `base`
    noBase,     // the mirror file holds nothing the mirror placed
  };
  Kind kind = Kind::save;
  std::string path;
  std::int64_t time = 0;
  std::uint64_t generation = 0;
  Base base;
  bool operator==(const Change&) const = default;
};

// Applies one change to the contents.
void apply(Contents& contents, const Change& change);

// A journal's first line, with its id and the line end.
std::string journalHeader(std::string_view id);
// One change as a journal line, with its line end; nothing when it cannot be encoded.
std::optional<std::string> journalLine(const Change& change);

// What a journal's text gave.
struct Journal {
  std::string id;               // empty: no header that reads
  std::int64_t size = 0;        // bytes read, up to the end of the last whole line
  std::vector<std::pair<std::int64_t, Change>> changes;  // each with the offset just past its line
  bool whole = true;            // false: a line that did not read (not the last, unended one)
};
Journal decodeJournal(std::string_view text);

}  // namespace vesk::PendingSavesFile
