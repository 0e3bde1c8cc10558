// The `vesk` command on the user's path: a symbolic link ~/.local/bin/vesk to
// the program inside the installed app. Stateless; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "VeskCore/core/system_error.h"

namespace vesk::CommandLineTool {

enum class State {
  notInstalled,  // nothing at the link's place
  installed,     // a link whose target text is exactly the app's program
  stale,         // a link to anything else, a broken one included
  otherFile,     // something of the person's own that is no link
};

// Why install refused or failed; description() is the sentence shown.
struct Failure {
  std::optional<SystemError> system;  // a file-system call failed
  std::string occupied;               // else: the path taken by something that is no link

  std::string description() const;
  bool operator==(const Failure&) const = default;
};

// home + ".local/bin/vesk".
std::filesystem::path link(const std::filesystem::path& home);

std::string stateName(State state);

// Never fails: what cannot be read counts as no link.
State state(const std::filesystem::path& link, const std::filesystem::path& bundled);

// Makes the folders above the link and the link to `bundled`, replacing an
// earlier link (a broken one too). A folder or file of the person's own at the
// link's place is left alone and reported.
tl::expected<void, Failure> install(const std::filesystem::path& link, const std::filesystem::path& bundled);

// Removes the link if there is one; anything else at its place is left alone.
tl::expected<void, SystemError> remove(const std::filesystem::path& link);

// Why no link should be made from where the app runs (a disk image or a
// translocated copy), or nothing.
std::optional<std::string> problem(const std::string& appPath);

}  // namespace vesk::CommandLineTool
