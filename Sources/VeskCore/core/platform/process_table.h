// Processes, their descriptors and the kernel's TCP tables, read from /proc:
// the stand-in for the platform's process table and socket queries. `proc` is
// the folder to read (/proc, or a fake one in tests). Any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::platform {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
};

// Every process, in ascending id order; empty when the folder cannot be read.
std::vector<ProcessEntry> processTable(const std::string& proc = "/proc");

// The inodes of the sockets among a process's descriptors, in descriptor order.
std::vector<std::uint64_t> socketInodes(pid_t pid, const std::string& proc = "/proc");

// The listening TCP sockets (IPv4 and IPv6) that a process's network sees:
// socket inode to local port.
std::map<std::uint64_t, std::uint16_t> listeningTCP(pid_t pid, const std::string& proc = "/proc");

// The process's working folder and the program it runs, as the kernel names
// them; nothing when they can't be read (another person's process, one gone).
std::optional<std::string> workingFolder(pid_t pid, const std::string& proc = "/proc");
std::optional<std::string> executable(pid_t pid, const std::string& proc = "/proc");

// The processes (of those that can be looked at) with a descriptor open on
// the file at `path` (the same device and inode), in ascending id order.
std::vector<pid_t> processesWithOpen(const std::string& path, const std::string& proc = "/proc");

// Of those, the processes with a descriptor open for writing on it (its
// fdinfo flags say so), in ascending id order.
std::vector<pid_t> processesWriting(const std::string& path, const std::string& proc = "/proc");

// The processes the kernel lists as holding a lock on the file at `path`
// (the same device and inode; waiters not counted), in ascending id order.
std::vector<pid_t> lockHolders(const std::string& path, const std::string& proc = "/proc");

// The name the process's program goes by (its comm, at most 15 bytes), or
// nothing when it can't be read or holds anything but printable ASCII.
std::optional<std::string> commandName(pid_t pid, const std::string& proc = "/proc");

// What tells the process's network apart from others (its namespace), or nothing.
std::optional<std::string> networkIdentity(pid_t pid, const std::string& proc = "/proc");

}  // namespace vesk::platform
