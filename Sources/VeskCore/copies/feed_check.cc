#include "VeskCore/copies/feed_check.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "VeskCore/copies/bundle_info.h"
#include "VeskCore/copies/install_place.h"
#include "VeskCore/copies/release_feed.h"
#include "VeskCore/copies/source_repo.h"
#include "VeskCore/copies/update_status.h"
#include "VeskCore/copies/update_version.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/system_error.h"

namespace vesk::UpdateTools {
namespace {

namespace fs = std::filesystem;

tl::expected<std::string, ChangeFailure> failed(std::string message) {
  return tl::unexpected(ChangeFailure(std::move(message)));
}

// Step 6: whether the entry is worth offering over the installed app.
bool isOffered(const ReleaseEntry& entry, const CopyState& facts) {
  if (!facts.plainVersion) return true;
  const std::string& installed = *facts.plainVersion;
  if (isNewer(entry.version, installed)) return true;
  if (!isSameVersion(entry.version, installed) || !entry.build || !facts.plainPath) return false;
  auto installedBuild = BundleInfo::value(*facts.plainPath, "CFBundleVersion");
  return installedBuild && isNewer(*entry.build, *installedBuild);
}

// Step 7: a status for the same version that is under way or ready stands;
// a failed one is tried again.
bool holdsTheCheck(const UpdateStatus& status) { return status.phase != UpdateStatus::Phase::failed; }

}  // namespace

std::optional<std::string> configuredFeed() {
  const char* value = std::getenv("VESK_UPDATE_FEED");
  if (!value) return std::nullopt;
  return std::string(value);
}

fs::path releaseArchive(const std::string& version) { return YourVesk::updates() / version / "Vesk.zip"; }

tl::expected<std::string, ChangeFailure> checkFeed(const std::string& feed, const FeedCheckServices& services,
                                                   const ReleaseDownload::Options& options) {
  // 1-2. The feed, read whole, and its one entry.
  auto document = ReleaseDownload::readFeed(feed, options);
  if (!document) return failed("Couldn't read " + feed + ". A feed has to be https.");
  auto entry = document->tooLarge ? std::nullopt : ReleaseEntry::decode(document->text);
  // The version names a folder below, so only digits and dots pass.
  if (!entry || !isFeedAddress(entry->url, options.loopbackAllowed) || !isReleaseVersion(entry->version)) {
    return failed(feed + " isn't a release feed.");
  }

  // 3-4. The installed app, and whether it may be replaced where it lies.
  auto facts = services.facts();
  if (!facts) return tl::unexpected(facts.error());
  if (facts->plainPath) {
    if (auto problem = InstallPlace::problem(*facts->plainPath)) return failed(problem->english());
  }

  // 5-6. Releases that aren't offered.
  if (facts->rolledBack && isSameVersion(*facts->rolledBack, entry->version)) {
    return "Vesk " + entry->version + " didn't start here, so it isn't offered again.\n";
  }
  if (!isOffered(*entry, *facts)) return "Vesk " + *facts->plainVersion + " is the newest.\n";

  // 7. A release already being got ready, or ready, isn't fetched again.
  auto status = UpdateStatus::load(UpdateStatus::file());
  if (status && isSameVersion(status->version, entry->version) && holdsTheCheck(*status)) {
    return status->line() + "\n";
  }

  // 8. The archive: the one kept from an earlier try when it is whole, else downloaded.
  fs::path archive = releaseArchive(entry->version);
  std::error_code error;
  fs::create_directories(archive.parent_path(), error);
  if (error) return failed(SystemError{"mkdir", archive.parent_path().string(), error.value()}.description());
  if (SourceRepo::digest(archive) != entry->sha256) {
    const std::string notWhole = "Vesk " + entry->version + " didn't arrive whole.";
    fs::path partial = archive.parent_path() / "Vesk.zip.partial";
    auto downloaded = ReleaseDownload::download(entry->url, partial, options);
    if (!downloaded) {
      if (downloaded.error().kind == ReleaseDownload::Failure::Kind::unwritable) return failed(downloaded.error().text);
      return failed("Couldn't download Vesk " + entry->version + ".");
    }
    // Exact: the feed gives lower-case hexadecimal.
    if (downloaded->sha256 != entry->sha256) {
      ::unlink(partial.c_str());
      ::unlink(archive.c_str());
      return failed(notWhole);
    }
    fs::rename(partial, archive, error);
    if (error) {
      ::unlink(partial.c_str());
      return failed(SystemError{"rename", partial.string(), error.value()}.description());
    }
  }

  // 9. Unpacked, checked and got ready; nothing of it is used before the signature holds.
  return services.prepare(archive, entry->version);
}

}  // namespace vesk::UpdateTools
