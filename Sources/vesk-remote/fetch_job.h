// The fetch job: one file of the server brought to the app in one command,
// its record and its bytes taken from the same open file. One thread only.
#pragma once

namespace vesk::remote {

// What comes before the record on standard error.
constexpr const char* kFetchRecordStart = "\036vesk-fetch ";
// Exit codes of a refusal that sent no byte.
constexpr int kFetchGone = 3;
constexpr int kFetchTooBig = 4;

// fetch PATH LIMIT: looks at the absolute PATH once (links followed, as a
// read of it follows them) through a handle that opens nothing, opens it
// from that handle only if it is a regular file, and tells on standard
// error kFetchRecordStart and the entry record `scan` would print for it
// (taken from that file; a link keeps its own time), then "\n". Then: exit 3
// for a path that names nothing (the "-" record; a path that can't be
// looked at at all gets no record, an error line and exit 1); exit 4 when the
// record's size passes LIMIT; exit 1 with an error line for anything that
// cannot be read or is no regular file; otherwise the file's bytes on
// standard output unchanged, at most its size and one more (a file that grew
// while it was read shows by that byte), and exit 0. Nothing reaches
// standard output before the record is out. Exit 64 for wrong arguments.
int run_fetch(int argc, char** argv);

}  // namespace vesk::remote
