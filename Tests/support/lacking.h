// The one list of what a machine or a build may lack, and the only reasons a
// test may skip for: any other skip fails the test (see the test main).
#pragma once

#include <string_view>

#include <gtest/gtest.h>

namespace vesk::test {

enum class Lacking {
  root,                 // tests that act as, or give files to, another user
  anotherUser,          // the system refuses to run a process as another user
  seccomp,              // system-call fault injection
  userNamespaces,
  mountNamespaces,
  networkNamespaces,
  secondFileSystem,     // a second writable file system to copy across
  folderLocks,          // a file system that can lock a folder
  procLikeFiles,        // a file whose status says empty while it reads as lines
  locale,               // a locale that locale-gen can't make here
  tool,                 // a program a row of a table runs, not installed
  crossBuild,           // the aarch64 compiler or qemu
  developmentBuild,     // a build that reads the development overrides
  releaseBuild,         // a build that doesn't
  agentFreeRun,         // the tests' ancestors include a one-shot agent run
};

std::string_view lackingName(Lacking what);

// What a skip's message starts with when its reason is on the list.
inline constexpr std::string_view kLackingMark = "this machine or build lacks ";

// Installs the listener that fails a test skipped for any other reason.
void failSkipsNotLacking();

}  // namespace vesk::test

// Skips the running test because the machine or build lacks WHAT; stream the detail after it.
#define VESK_SKIP_LACKING(what) \
  GTEST_SKIP() << ::vesk::test::kLackingMark << ::vesk::test::lackingName(what) << ": "
