// The session files beside the socket (".server", ".pid", ".lock"), whether a
// live keeper owns a socket, and the checked connection to one.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vesk::session {

// Session file paths have at most 1099 bytes.
constexpr std::size_t kPathSize = 1100;

// Builds socket + suffix into buffer (kPathSize bytes); false when it would not fit.
bool session_path(char* buffer, const char* socket_path, const char* suffix);

// Which file a keeper made: device and inode, 0 and 0 for none.
struct FileIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
};

// The identity of the file at path now (not following a link); none when missing.
FileIdentity identity_of(const char* path);

// Replaces socket + suffix with "<id>\n" through a temporary file and a
// rename, so that readers never see a partial number; the target keeps its
// old content on failure. Answers the identity of the file written.
FileIdentity write_pid_file(const char* socket_path, const char* suffix, long id);

// The number in socket + suffix; 0 when it cannot be read or holds none.
long read_pid_file(const char* socket_path, const char* suffix);

// Writes the ".server" file as write_pid_file does, with the id followed by
// a space and this machine's name, and takes an exclusive lock on it before
// it gets its name. The lock is held through *held (close-on-exec) for as
// long as the server lives: that a keeper lives, also on another machine
// sharing the folder, is then told by the lock, not by a connection.
FileIdentity write_server_file(const char* socket_path, long id, int* held);

// What is known of the keeper that made a socket which refuses connections.
enum class KeeperEnd {
  // Surely ended: its ".server" file is missing or its lock held by no one,
  // or, where the file cannot be locked, it names this machine and a
  // process that does not exist here.
  ended,
  // Alive, or maybe alive: a keeper of another machine that shares the
  // folder refuses connections from this one while it lives.
  elsewhere,
  // Its ".server" file is there but cannot be opened; *error tells why.
  unreadable,
};
// *socket gets the identity of the socket judged.
KeeperEnd keeper_end(const char* socket_path, FileIdentity* socket, int* error);

// The session files one keeper made.
struct OwnFiles {
  FileIdentity socket, pid, server;
};

// Removes the socket, ".pid" and ".server" files, each only when it still is
// the one this keeper made: a newer keeper's files at those names stay.
void remove_files(const char* socket_path, const OwnFiles& own);

enum class Liveness { unknown = 0, live = 1, gone = 2 };

// Whether the process is a session keeper: live when it exists, has not ended
// (a process that ended and waits to be reaped counts as gone) and its name
// begins with "vesk-".
Liveness session_process(long id);

// Whether a live session server owns the socket, from the session files.
Liveness server_state(const char* socket_path);

// Connects to a session socket and checks that the peer runs as this user.
// Answers the descriptor, or -1 with errno set (EACCES for another user's
// socket); *peer gets the peer's process id as the kernel reports it.
int connect_session(const char* socket_path, pid_t* peer);

// The folder holding the session files must be the user's own, closed to
// others, and not a link. Answers false (with a reason) when it exists and is
// not; a missing folder is left to the steps that follow.
bool private_folder(const char* socket_path, const char** reason);

}  // namespace vesk::session
