// Where the personal-copy area lies under the support folder, and the constants
// that the change, update, launch and rollback code share. Every location is
// computed from VeskPaths::supportDirectory() on each call, so a changed
// VESK_HOME counts at once. Stateless; any thread.
#pragma once

#include <filesystem>
#include <string>

#include "VeskCore/core/version.h"

namespace vesk {

namespace YourVesk {

std::filesystem::path root();        // <support>/your-vesk
std::filesystem::path source();      // the git repository of the app's source
std::filesystem::path copies();      // your-vesk/copies
std::filesystem::path current();     // copies/current/Vesk.app: the personal copy in use
std::filesystem::path previous();    // copies/previous/Vesk.app: the personal copy before it
std::filesystem::path ready();       // copies/ready/Vesk.app: a built copy waiting to be tried
std::filesystem::path readyNote();   // copies/ready/ready.json
std::filesystem::path building();    // copies/building: build output
std::filesystem::path rejected();    // copies/rejected/Vesk.app: for the desktop app only
std::filesystem::path identity();    // the personal signing identity
std::filesystem::path draftFile();   // your-vesk/draft.json
std::filesystem::path stateFile();   // your-vesk/state.json
std::filesystem::path tools();       // outside tools for the source repository
std::filesystem::path testCopies();  // your-vesk/test-copy (singular on disk)
std::filesystem::path updates();     // the update area

// Info.plist keys and names inside a bundle.
inline constexpr const char* copyKey = "VeskCopy";  // for the desktop app; nothing here reads it
inline constexpr const char* commitKey = "VeskSourceCommit";
inline constexpr const char* releaseKey = "VeskReleaseCommit";
inline constexpr const char* sourceArchive = "source.tar.gz";  // in Contents/Resources

// How long a personal copy counts as being tried, in seconds.
inline constexpr double trialLength = 600;
// For the desktop app: how long a start must last to count as healthy, in seconds.
inline constexpr double healthyAfter = 10;

// The personal copy's bundle identifier: the plain app's with ".personal" added.
std::string personalBundleID(const std::string& plain);

}  // namespace YourVesk

namespace VeskCoreVersion {
// The core library's version; everything that prints or stores it uses this text.
inline constexpr const char* string = kVersion;
}  // namespace VeskCoreVersion

}  // namespace vesk
