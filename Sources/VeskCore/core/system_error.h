// A failed system call, named with its path and the system's error text.
// Plain value; any thread.
#pragma once

#include <cerrno>
#include <string>

namespace vesk {

struct SystemError {
  std::string call;  // "open", "rename", ...
  std::string path;  // may be empty
  int code = 0;      // errno

  // "open /a/b: No such file or directory", or "poll: Interrupted system call" without a path.
  std::string description() const;
  bool operator==(const SystemError&) const = default;
};

// The error of the call that just failed (reads errno).
inline SystemError lastSystemError(std::string call, std::string path = {}) {
  return SystemError{std::move(call), std::move(path), errno};
}

}  // namespace vesk
