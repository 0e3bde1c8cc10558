// Turning the source repository's working files into things an agent and the
// person can use: the quick debug build, the message of a failed build, the
// invisible test copy that runs checks or is pictured after the agent's
// commands, the signed personal copy in the ready place, and readying it
// after a change is made or after a change was turned off or on. Everything
// runs the source tree's own scripts through the tool runner, with no time
// limit. Blocks the calling thread; any thread, but two operations that use
// test copies at once in one support folder share the copy's name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/copies/change_failure.h"
#include "VeskCore/copies/change_tools.h"
#include "VeskCore/copies/personal_change.h"
#include "VeskCore/copies/ready_copy.h"
#include "VeskCore/copies/source_repo.h"
#include "VeskCore/copies/tool.h"

namespace vesk::ChangeTools {

// The source tree's scripts, relative to its top.
inline constexpr const char* toolchainScript = "scripts/toolchain.sh";
inline constexpr const char* devAppScript = "scripts/dev-app.sh";
inline constexpr const char* identityScript = "scripts/personal-identity.sh";
inline constexpr const char* buildScript = "build.sh";
// The development app's compiler-flags variable and the package build's flag
// that passes "-O" to the compiler.
inline constexpr const char* compilerFlagsVariable = "VESK_DEV_SWIFT_FLAGS";
inline constexpr const char* optimiseFlag = "-Xswiftc -O";

// The quick build: the debug build of the app, the command line and the
// session keeper, in that order, stopping at the first that fails. Never
// fails itself; the caller reads the exit code and the output.
Tool::Result fastBuild(const SourceRepo& repo);

// The message of a failed build: "The build failed:\n" and its distinct
// "error:" lines (at most 40, none beginning "error: fatalError"), or else its
// last 30 non-empty lines.
std::string trimmedBuildOutput(std::string_view output);

// The last 8 non-empty lines of an output, joined with line feeds.
std::string outputTail(std::string_view output);

// "check-" and a number below 1000000 from the djb2 hash of the your-vesk
// folder's path (without a trailing "/"): the same for every command of one
// support folder.
std::string testCopyName();
std::string testCopyName(std::string_view yourVeskPath);

// your-vesk/looks: the pictures of test copies.
std::filesystem::path looks();

// Starts a test copy, runs the agent's commands (if any) in it and takes a
// picture of its window into looks/, named "look-", the seconds since 1970, a
// unique part and ".png". Answers the text naming the picture (and the tail
// of the output when the commands failed). Fails with "Couldn't start a test
// copy to look at:\n" or "Couldn't take the picture:\n" and the output's
// tail; a picture is only taken when the picture step itself succeeded.
tl::expected<std::string, ChangeFailure> look(const std::optional<std::string>& commands, const SourceRepo& repo,
                                              bool echo);

// Runs every script in one test copy, each whatever the others did; answers
// those that failed, in the given order. Fails with "Couldn't start a test
// copy to check this with:\n" and the tail of the start's output.
tl::expected<std::vector<std::filesystem::path>, ChangeFailure> runChecks(
    const std::vector<std::filesystem::path>& scripts, const SourceRepo& repo, bool echo);

// The check of change `id` (checks/<id>.sh): nothing when it has none (no
// test copy starts), true when it passed, false when it failed.
tl::expected<std::optional<bool>, ChangeFailure> runCheck(const std::string& id, const SourceRepo& repo, bool echo);

// Builds the signed personal copy with "build.sh" in copies/building, moves it
// to the ready place and writes the note beside it. Fails with the facts'
// failure, "Couldn't get this Mac's signing identity ready: " and the
// identity script's output, the build's trimmed output, a git failure, or the
// move's or the note's error. The build is never echoed.
tl::expected<void, ChangeFailure> makeCopy(const SourceRepo& repo, const ReadyCopy& note, bool echo);

// `vesk change ready`: runs the change's check, commits the draft on
// personal (amending the change it reopened), builds the personal copy,
// removes the draft and tells the app. When the copy can't be built, personal
// goes back to where it was, the edits are uncommitted again and the draft
// stays. The caller holds the change lock.
tl::expected<std::string, ChangeFailure> ready(const SourceRepo& repo, const Context& context);

// The copy after a change was turned off or on (the sentence begins "Turn off:
// " or "Turn on: "): built from personal's tip with a note counting the
// changes that are on. Answers "Ready to try.\n"; failures pass through.
tl::expected<std::string, ChangeFailure> buildToggled(const SourceRepo& repo, const std::string& sentence,
                                                      const PersonalChange& change, const Context& context);

}  // namespace vesk::ChangeTools
