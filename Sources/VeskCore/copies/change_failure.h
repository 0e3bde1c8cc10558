// The one error of the change, sharing, update, rollback and copy operations:
// its text is the whole message the person or the agent sees. Plain value; any thread.
#pragma once

#include <string>

namespace vesk {

struct ChangeFailure {
  std::string text;

  explicit ChangeFailure(std::string message) : text(std::move(message)) {}
  const std::string& description() const { return text; }
  bool operator==(const ChangeFailure&) const = default;
};

// How a command prints a failure: its text and one line feed.
inline std::string printed(const ChangeFailure& failure) { return failure.text + "\n"; }

}  // namespace vesk
