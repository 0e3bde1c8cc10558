// Going back to the app kept from before an update, and tidying that kept app
// away once a newer version runs. Called by the desktop app. Stateless; any
// thread (the update lock, not this, keeps other processes out).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "VeskCore/copies/bundle_signature.h"
#include "VeskCore/copies/change_failure.h"

namespace vesk::UpdateRollback {

// <support>/your-vesk/updates/previous/Vesk.app: the kept earlier app.
std::filesystem::path previous();

// The kept app's version when it can be gone back to: it has a version, an
// executable and the installed app's bundle identifier (both absent counts as
// equal), and its version is `expected` exactly when that is given.
std::optional<std::string> available(const std::filesystem::path& installed, const std::optional<std::string>& expected,
                                     const std::filesystem::path& previous);

// Exchanges the kept app and the installed one after checking the kept app's
// signature against the installed app's; records the versions in state.json
// (only when there is one) and clears the launch record. Answers the version
// that was installed before (absent when it had none). Fails with "There's no
// earlier Vesk to go back to.", the signature check's text or the exchange's;
// nothing has moved then.
tl::expected<std::optional<std::string>, ChangeFailure> run(
    const std::filesystem::path& installed, const std::filesystem::path& previous,
    const BundleSignature::Trust& trust = BundleSignature::Trust::release());

// Removes the kept app when `running` is newer than its version
// (UpdateTools::isNewer); failures are ignored.
void tidy(const std::string& running, const std::filesystem::path& previous);

}  // namespace vesk::UpdateRollback
