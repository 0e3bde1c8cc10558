// Taking a release into the update area: unpacking or copying it into a
// scratch "incoming" folder, checking that the new app is a newer Vesk from
// the same maker as the installed one, and only then putting it at
// updates/waiting/Vesk.app; and the release notes an app carries. Callers
// hold the update lock. Blocks the calling thread; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "VeskCore/copies/bundle_signature.h"
#include "VeskCore/copies/change_failure.h"
#include "VeskCore/plugins/plugin_archive.h"
#include "VeskCore/plugins/plugin_limits.h"

namespace vesk::UpdateTools {

// The release notes inside an app's Contents/Resources.
inline constexpr const char* notesFile = "release-notes.txt";

// The most of the notes kept, in characters.
inline constexpr std::size_t kMaxNotesCharacters = 4000;

// What a release archive may hold: an app is many small files and a few
// large ones, so more entries and bytes than a plugin package, and the names
// of twice the entries a plugin may hold.
inline constexpr PluginArchive::Limits kReleaseArchiveLimits{200'000, std::uint64_t{4} << 30,
                                                             2 * PluginLimits::kMostNameBytes};

// updates/waiting/Vesk.app: the checked new app, waiting to be installed.
std::filesystem::path waitingApp();

struct ReleaseCheckOptions {
  BundleSignature::Trust trust = BundleSignature::Trust::release();
  PluginArchive::Limits limits = kReleaseArchiveLimits;
  // The version the app inside must have, when a release feed named one.
  std::optional<std::string> version = std::nullopt;
};

// Takes the release file (a zip, exactly ".zip", holding "Vesk.app" at its
// top; anything else is copied as an app) into a new incoming folder, checks
// it against the installed app (checkRelease) and moves it to waitingApp(),
// replacing an app already waiting. Answers the waiting app's path. An
// archive is checked entry by entry before anything is written (no absolute
// names, no "..", nothing under a link, no link leading out, the entry and
// size limits). Fails with "Couldn't open <name>." (an archive that is
// refused or can't be read), "Couldn't copy <name>.", a release check's
// message, "The feed names Vesk <version>, but its archive holds Vesk
// <other>." when the options name a version the app doesn't have, or the
// file system's error; the incoming folder is removed in every case, and an
// app already waiting stays when a check fails.
tl::expected<std::filesystem::path, ChangeFailure> unpackRelease(const std::filesystem::path& release,
                                                                 const std::filesystem::path& installed,
                                                                 const ReleaseCheckOptions& options = {});

// Whether the new app may replace the installed one, messages in this order
// (in the interface language):
//  "That isn't a copy of Vesk." (no version in its Info.plist, no executable
//    Contents/MacOS/Vesk, a real folder it isn't, or a link in it leading out);
//  "Can't find the Vesk that's installed, so there's nothing to compare this with.";
//  "That isn't a copy of this Vesk." (another bundle identifier);
//  "That copy of Vesk <new> isn't newer than the <installed> you have." (the
//    version, or for the same version the build, a missing one counting as "0");
// then the signature check against the installed app's signer.
tl::expected<void, ChangeFailure> checkRelease(
    const std::filesystem::path& newApp, const std::filesystem::path& installed,
    const BundleSignature::Trust& trust = BundleSignature::Trust::release());

// The app's release notes trimmed of white space at both ends and cut to
// their first kMaxNotesCharacters characters; nothing when the file is
// missing, unreadable, not UTF-8 or blank.
std::optional<std::string> notesInside(const std::filesystem::path& app);

}  // namespace vesk::UpdateTools
