// The TCP ports on which a process, or anything it started, is listening: for
// a program in a terminal, the ports its servers opened. A snapshot, possibly
// stale by the time it is used. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vesk::ListeningPorts {

// Most descendants collected for one process.
inline constexpr std::size_t kMaxDescendants = 2000;

// The listening ports of the process and its descendants, each once, ascending;
// empty when nothing can be read. `proc` is the process folder to read.
std::vector<int> under(pid_t pid, const std::string& proc = "/proc");

// Children, their children and so on: depth first, later children first, at
// most kMaxDescendants; empty when the process table cannot be read.
std::vector<pid_t> descendants(pid_t pid, const std::string& proc = "/proc");

// The local ports of the process's own listening TCP sockets, in descriptor
// order, possibly repeated.
std::vector<int> listening(pid_t pid, const std::string& proc = "/proc");

}  // namespace vesk::ListeningPorts
