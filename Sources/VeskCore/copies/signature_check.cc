#include "VeskCore/copies/signature_check.h"

namespace vesk {

bool SigningCheck::meetsDesignatedRequirement(const std::filesystem::path& reference,
                                              const std::filesystem::path& bundle) {
  auto required = BundleSignature::signer(reference);
  if (!required) return false;
  auto signer = BundleSignature::verify(bundle);
  return signer && *signer == *required;
}

tl::expected<void, ChangeFailure> UpdateTools::checkSignature(const std::filesystem::path& newApp,
                                                              const std::filesystem::path& installed,
                                                              const BundleSignature::Trust& trust) {
  const char* notSigned = "That copy of Vesk isn't signed properly.";
  const char* otherSigner = "That copy of Vesk wasn't signed by whoever made the one you have.";
  // Without a key to trust, no signer could be accepted: the build is the reason, not the copy.
  if (trust.keys.empty() && !trust.anySigner) {
    return tl::unexpected(ChangeFailure(kCantCheckUpdates));
  }
  auto signer = BundleSignature::verify(newApp);
  if (!signer) {
    bool unsignedAllowed = trust.anySigner && signer.error().kind == BundleSignature::Problem::Kind::notSigned;
    if (!unsignedAllowed) return tl::unexpected(ChangeFailure(notSigned));
  }
  if (trust.anySigner) return {};
  auto installedSigner = BundleSignature::signer(installed);
  if (!installedSigner) return tl::unexpected(ChangeFailure("Can't read the signature of the Vesk that's installed."));
  // The new app, verified above, meets the installed app's requirement: the same signer.
  if (!trust.trusts(*signer) || *signer != *installedSigner) {
    return tl::unexpected(ChangeFailure(otherSigner));
  }
  return {};
}

}  // namespace vesk
