// AgentHookFiles: installs and removes Vesk's status hooks in an agent's
// configuration file on disk, with the texts AgentHooks makes. A file that
// cannot be read or parsed is reported and left alone; every change goes
// through GuardedFile, made to the file read under a lock on its folder, so
// changes of one file take turns across processes and a failure leaves the
// old file whole. Blocking file
// input and output on the caller's thread; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "VeskCore/agents/agent_catalog.h"
#include "VeskCore/agents/agent_hooks.h"
#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/system_error.h"

namespace vesk::AgentHookFiles {

// Where the agent's configuration lies: the environment the agent sees and the person's home.
struct Place {
  AgentHooks::Environment environment;
  std::filesystem::path home;
};

// Why nothing was changed. description() names the file.
struct Failure {
  enum class Kind {
    unreadable,  // the file could not be read: `system`
    notAFile,    // something other than a regular file stands at the path
    notUTF8,     // its bytes are not UTF-8 text
    tooLarge,    // it is larger than kMaxBytes
    notEditable, // AgentHooks refused its text: `hooks`
    notWritten,  // a folder or the new file could not be made: `system`
    readOnly,    // the file is there and its mode denies its owner writing
    notFlushed,  // the new file is in place, but its folder could not be flushed: `system`
    danglingLink,  // a link to nothing stands at the path: it may point anywhere
    notVesks,    // a file at the agent's own hook file's path that is not Vesk's (AgentHooks::isOwnFile)
  };
  Kind kind = Kind::unreadable;
  std::filesystem::path path;
  SystemError system;
  AgentHooks::Failure hooks;

  std::string description() const;
  bool operator==(const Failure&) const = default;
};

// What an install or removal did.
struct Outcome {
  std::filesystem::path path;  // the agent's file (AgentHooks::configURL)
  bool changed = false;        // false: the file already was as asked and was not touched
  bool operator==(const Outcome&) const = default;
};

// Configuration files larger than this are not read.
inline constexpr std::size_t kMaxBytes = 8 << 20;

// How long a change waits for another one to let go of the lock on the
// file's folder; past it nothing is changed (notWritten).
inline constexpr int kLockWaitMilliseconds = 10'000;

// Adds Vesk's hooks to the agent's file, making it and its folders (mode
// 0700) when missing. Answers the file and whether it changed; a failure
// changes nothing: also for a read-only file, a link to nothing, and a file
// at the own file's path that is not Vesk's. An agent without hooks changes
// nothing.
[[nodiscard]] tl::expected<Outcome, Failure> install(const AgentIdentity& agent, const Place& place,
                                                   const FileCalls* calls = nullptr);

// Takes Vesk's hooks out of the agent's file; a missing file stays missing.
// The agent's own hook file is deleted rather than left empty; a file at its
// path that is not Vesk's stays (notVesks). Refuses as install does.
[[nodiscard]] tl::expected<Outcome, Failure> remove(const AgentIdentity& agent, const Place& place,
                                                  const FileCalls* calls = nullptr);

// Whether the agent's file holds Vesk's hooks; false for a missing file.
[[nodiscard]] tl::expected<bool, Failure> isInstalled(const AgentIdentity& agent, const Place& place);

}  // namespace vesk::AgentHookFiles
