// The shell scripts a server's mirror sends: listings (with the remote
// program, or find without it), the watch, the query of one entry, the
// download, the save with its change check, and folder questions. Every word
// from outside is quoted. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VeskCore/remote/remote_record.h"
#include "vesk-remote/fetch_job.h"

namespace vesk::MirrorScripts {

// The exclude names without a "," joined with ",": the remote program's --exclude value.
std::string excludeArgument(const std::vector<std::string>& excludes);
// The remote program's path in its folder on the server.
std::string program(const std::string& binDirectory);

// A listing of `root` by the remote program; depth 0: no limit. With
// `maxBytes` above 0 the records stop before their bytes pass it (the
// listing then ends "!truncated").
std::string scan(const std::string& binDirectory, const std::string& root, const std::vector<std::string>& excludes,
                 int depth, std::int64_t maxBytes = 0);
// The same listing by two find commands: folders as "d" records, everything
// else as "f" records, without times or file sizes.
std::string findScan(const std::string& root, const std::vector<std::string>& excludes, int depth);
// The record of one path and nothing below it.
std::string entry(const std::string& binDirectory, const std::string& path);
// The watch of the roots, kept alive by heartbeats on its input.
std::string watch(const std::string& binDirectory, const std::vector<std::string>& roots,
                  const std::vector<std::string>& excludes);

// The file's first `count` bytes on standard output.
std::string download(const std::string& path, std::int64_t count);
// The remote program's fetch of one file: its record on standard error,
// then (exit 0) its bytes on standard output, at most its size and one
// more; exit 3 with the gone record, `kFetchTooBig` when the record's size
// passes `limit`, 1 with an error line when it can't be read.
std::string fetch(const std::string& binDirectory, const std::string& path, std::int64_t limit);
using remote::kFetchTooBig;
// Takes the fetch's record of `path` out of its standard error; nothing
// when the errors hold none for that path. Reads no more of the errors than
// one record of that path can take.
std::optional<RemoteRecord> takeFetchRecord(std::string& errors, const std::string& path);

// Writes standard input's `size` bytes to `path` when its time is still
// `base` (base below 1: no check); prints "TIME SIZE"; exit 9 on a changed
// or deleted file. A new file (`createOnly`) is made only while nothing is
// at the path: one there is the same exit 9.
std::string write(const std::string& binDirectory, const std::string& path, std::int64_t size, std::int64_t base,
                  bool createOnly = false);
// The same without the remote program: a temporary file beside the target
// made by mktemp, removed on any failure, the change check before and after
// the upload (by find's time in ms; a time it cannot read is a change); a
// new file is linked in (never replacing a file there) instead of renamed.
std::string shellWrite(const std::string& path, std::int64_t size, std::int64_t base, bool createOnly = false);

// The names of the folder's sub-folders, each ended by NUL; exit 3 when it is no folder.
std::string folders(const std::string& path);
// The folder's physical path.
std::string resolve(const std::string& path);

}  // namespace vesk::MirrorScripts
