// The spool of hook and notify requests that found no relay: opened only as
// a regular file of our own under an exclusive lock, trimmed from the front.
// One thread; other processes share the file through its lock.
#pragma once

#include <cstddef>

namespace vesk::remote {

// Path buffers for spool files hold fewer than this many bytes.
constexpr std::size_t kSpoolPathBuffer = 4200;

// Opens path with access (O_RDONLY, O_RDWR, optionally O_CREAT, which makes
// it 0600), never through a link; answers the descriptor holding the file's
// exclusive lock, or -1 when it cannot be opened or is not a regular file
// owned by the real user.
int spool_open(const char* path, int access);

// Removes the first count bytes of the open file (all of it when count is
// its size or more); nothing changes when the rest cannot be moved whole.
void spool_drop_front(int fd, long long count);

// Adds the line "<at> <request>" to the spool of socketPath ("%s.spool"),
// keeping the file below about 1 MiB; silent in every case.
void spool_append(const char* socketPath, const char* request, std::size_t length, long long at);

}  // namespace vesk::remote
