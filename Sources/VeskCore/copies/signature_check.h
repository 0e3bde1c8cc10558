// Whether a new copy of the app was signed by whoever made the installed one:
// for going back to the kept app and for the release check of an update.
// Stateless; any thread.
#pragma once

#include <filesystem>

#include <tl/expected.hpp>

#include "VeskCore/copies/bundle_signature.h"
#include "VeskCore/copies/change_failure.h"

namespace vesk {

namespace SigningCheck {

// True when `bundle` is signed properly by the signer that `reference`'s
// signature names (its designated requirement); false for an unsigned
// reference or bundle, and for any failure.
bool meetsDesignatedRequirement(const std::filesystem::path& reference, const std::filesystem::path& bundle);

}  // namespace SigningCheck

namespace UpdateTools {

// What a build without a release key says instead of judging a signer.
inline constexpr const char* kCantCheckUpdates =
    "This build of Vesk can't check updates, because it was built without a release key.";

// Checks the new app against the installed one, failing closed:
//  0. some key must be trusted (or the developer override given): kCantCheckUpdates;
//  1. the new app must be signed properly: "That copy of Vesk isn't signed properly.";
//  2. the installed app's signer must be readable: "Can't read the signature of
//     the Vesk that's installed.";
//  3. the new app's signer must be trusted and the installed app's signer:
//     "That copy of Vesk wasn't signed by whoever made the one you have.".
// With the developer override (`trust.anySigner`) an unsigned new app, an
// unsigned installed app and any signer pass; a signature that is present and
// does not hold never passes.
tl::expected<void, ChangeFailure> checkSignature(
    const std::filesystem::path& newApp, const std::filesystem::path& installed,
    const BundleSignature::Trust& trust = BundleSignature::Trust::release());

}  // namespace UpdateTools
}  // namespace vesk
