// The check of `vesk update check`: read the release feed, decide whether its
// release is one to offer, download its archive once, check that it arrived
// whole, and hand it to preparing the update, which unpacks it and checks its
// signature before anything of it is used. Callers hold the update lock.
// Blocks the calling thread; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "VeskCore/copies/change_failure.h"
#include "VeskCore/copies/copy_state.h"
#include "VeskCore/copies/release_download.h"

namespace vesk::UpdateTools {

// The feed address in VESK_UPDATE_FEED, as it is (empty when set empty);
// nothing when unset.
std::optional<std::string> configuredFeed();

// updates/<version>/Vesk.zip: the archive of a release, kept once it arrived whole.
std::filesystem::path releaseArchive(const std::string& version);

// What the check asks of the rest of the update work.
struct FeedCheckServices {
  // The installed app's facts (plainPath, plainVersion, rolledBack).
  std::function<tl::expected<CopyState, ChangeFailure>()> facts;
  // Gets the update ready from an archive that arrived whole, whose app must
  // have the feed's version; its text is the result.
  std::function<tl::expected<std::string, ChangeFailure>(const std::filesystem::path& archive,
                                                         const std::string& version)>
      prepare;
};

// The check, in order; the first step that stops decides:
//  1. the feed must be a feed address and readable:
//     "Couldn't read <feed>. A feed has to be https.";
//  2. it must decode as a release entry whose url is a feed address and whose
//     version is a release version (ASCII digits and dots):
//     "<feed> isn't a release feed.";
//  3. the facts; their failure ends the check;
//  4. the installed app's place must allow an update (InstallPlace);
//  5. the version rolled back from isn't offered again:
//     "Vesk <v> didn't start here, so it isn't offered again.\n";
//  6. a version not newer than the installed one (and for the same version,
//     no newer build) gives "Vesk <installed> is the newest.\n";
//  7. a stored status for this version that is under way or ready gives its
//     line and a newline; a failed one is tried again;
//  8. the archive kept for this version is used when its digest matches;
//     otherwise it is downloaded: "Couldn't download Vesk <v>." when that
//     fails, "Vesk <v> didn't arrive whole." when the digest differs (the
//     archive is then removed);
//  9. preparing the update from the archive, its app held to the entry's
//     version; its text is the result.
// File system errors are passed on with the system's description.
tl::expected<std::string, ChangeFailure> checkFeed(const std::string& feed, const FeedCheckServices& services,
                                                   const ReleaseDownload::Options& options = {});

}  // namespace vesk::UpdateTools
