// What /proc/locks says of the flock locks on one file: a lock that a
// process holds shared, or one that a process waits for. Linux only.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vesk::test {

enum class FlockSeen { heldShared, waitedFor };

// Whether /proc/locks shows such a flock on the file's inode now.
inline bool flockSeen(const std::filesystem::path& file, FlockSeen what) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(info.st_ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find(inode) == std::string::npos || line.find("FLOCK") == std::string::npos) continue;
    const bool waiting = line.find(" -> ") != std::string::npos;
    if (what == FlockSeen::waitedFor ? waiting : !waiting && line.find(" READ ") != std::string::npos) return true;
  }
  return false;
}

}  // namespace vesk::test
