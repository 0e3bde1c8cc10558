// The steps of the update commands that other parts of the update work
// provide: the app's facts, the update lock, unpacking and checking a
// release, carrying the person's changes and repairing them. Preparing and
// the commands take them as values, so each can be replaced in tests; a step
// left empty makes the command that needs it answer that it isn't available.
// Plain value; the steps run on the calling thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "VeskCore/copies/bundle_signature.h"
#include "VeskCore/copies/carry_changes.h"
#include "VeskCore/copies/change_failure.h"
#include "VeskCore/copies/change_tools.h"
#include "VeskCore/copies/copy_state.h"
#include "VeskCore/copies/feed_check.h"
#include "VeskCore/copies/source_repo.h"
#include "VeskCore/copies/update_status.h"

namespace vesk::UpdateTools {

template <class T>
using Answer = tl::expected<T, ChangeFailure>;

// Whom and what the update work trusts. A shipped program uses the defaults
// (the release key built in, the system's certificates, https only); only a
// development build of the program fills it otherwise, so no environment can
// talk VeskCore out of its checks.
struct UpdateTrust {
  BundleSignature::Trust signers = BundleSignature::Trust::release();
  std::optional<std::string> caFile = std::nullopt;  // PEM certificates in place of the system's
  bool loopbackFeeds = false;  // http://127.0.0.1:<port> feeds and archives (a test server)
};

struct UpdateSteps {
  // The installed app's facts, asking the running app when state.json lacks them.
  std::function<Answer<CopyState>()> facts;
  // Tells a running app that the personal-copy files changed; never fails.
  std::function<void()> tellTheApp;

  // Takes the update lock for the rest of the process; false when another process holds it.
  std::function<bool()> holdLock;
  // Closes the lock this process holds, if any.
  std::function<void()> releaseLock;

  // Unpacks a release (an app or a zip), checks it against the installed app
  // (identity, version, signature) and, when a feed named the version it must
  // have, against that; answers the waiting app.
  std::function<Answer<std::filesystem::path>(const std::filesystem::path& release,
                                              const std::filesystem::path& installed,
                                              const std::optional<std::string>& version)>
      unpackRelease;
  // The release notes inside an app, or nothing.
  std::function<std::optional<std::string>(const std::filesystem::path& app)> notesInside;
  // The stored status when it is in the phase; "There's no update waiting for this." otherwise.
  std::function<Answer<UpdateStatus>(UpdateStatus::Phase phase)> requireUpdate;

  // Asks the feed and gets a newer release ready with the services' facts and preparing.
  std::function<Answer<std::string>(const std::string& feed, const FeedCheckServices& services)> checkFeed;

  // Replays the changes that are on onto the new release's commit, updating the status.
  std::function<Answer<void>(const std::string& onto, UpdateStatus& status, const SourceRepo& repo)> replay;
  // Builds, checks and readies the update; on failure marks it failed and restores the working files.
  std::function<Answer<std::string>(const UpdateStatus& status, const SourceRepo& repo,
                                    const ChangeTools::Context& context)>
      carryOn;
  // Puts the source back on the person's own branch; never fails. Answers
  // the ref what would have been lost was kept in, if any.
  std::function<std::optional<std::string>(const SourceRepo& repo)> restoreWorkingFiles;

  // Starting, finishing and throwing away the repair of one change.
  std::function<Answer<std::string>(const std::string& change, const SourceRepo& repo)> beginRepair;
  std::function<Answer<std::string>(const SourceRepo& repo, const ChangeTools::Context& context)> finishRepair;
  std::function<Answer<void>(const SourceRepo& repo)> clearRepair;

  // The steps as this build provides them, trusting what `trust` names.
  static UpdateSteps standard(const UpdateTrust& trust = {});
  // The same, building, checking and making copies with `build`; carrying and
  // finishing a repair are left empty unless every build step is given.
  static UpdateSteps with(const BuildSteps& build, const UpdateTrust& trust = {});
};

}  // namespace vesk::UpdateTools
