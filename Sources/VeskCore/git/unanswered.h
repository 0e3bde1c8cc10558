// Why git gave no answer to read, as its own answer beside "found" and
// "none", and the sentence that says which. A plain value; any thread.
#pragma once

#include <string>

namespace vesk::Git {

// Why git gave no answer to read, never to be taken for "no repository" or
// "no changes": it ran out of time, it was ended by a signal that no limit
// sent, the guard refused to start it (and why: also an asking run whose
// command could change something), it listed a path git
// itself refuses, or it failed (and said why in its first fatal line).
struct Unanswered {
  enum class Why {
    timedOut,
    killed,
    settings,
    index,
    submodules,
    submoduleWorkTree,
    indexPath,
    listedPath,
    location,
    gitFolder,
    changes,
    failed,
  };
  Why why = Why::timedOut;
  std::string path{};  // the refused path of indexPath and listedPath; the word of changes
  std::string said{};  // git's own line of failed

  // The sentence that says which, in English, and in the interface language.
  std::string description() const;
  std::string displayDescription() const;
  bool operator==(const Unanswered&) const = default;
};

}  // namespace vesk::Git
