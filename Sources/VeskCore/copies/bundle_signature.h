// Code signatures of app bundles: an Ed25519 signature over a manifest that
// names every file of the bundle with its SHA-256 and executable flag, every
// link with its destination, and every folder. The manifest and the signature
// live in Contents/_CodeSignature/ (docs/formats/bundle-signature.md). A
// bundle counts as signed properly only when the signature holds and the
// bundle holds exactly the manifest's entries, unchanged. No entry may be
// setuid, setgid, sticky or writable by others, and no link may lead out of
// the bundle, followed through the bundle's own links. Whose signature counts
// is the caller's `Trust`. Stateless; any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace vesk::BundleSignature {

// Contents/_CodeSignature/manifest.json and Contents/_CodeSignature/signature.
std::filesystem::path manifestFile(const std::filesystem::path& bundle);
std::filesystem::path signatureFile(const std::filesystem::path& bundle);

// What is wrong with a bundle's signature; description() names it.
struct Problem {
  enum class Kind {
    notSigned,        // no manifest or no signature
    unreadable,       // the manifest or the signature does not read
    badSignature,     // the signature does not hold for the manifest
    changedFile,      // a file's contents, flag or link differ from the manifest
    missingFile,      // a file or folder of the manifest is gone
    extraFile,        // a file or folder the manifest does not name
    unsupportedFile,  // a link leaving the bundle, a device, a name that is not UTF-8,
                      // a setuid, setgid, sticky or world-writable entry
    failed,           // the bundle could not be read or written
  };
  Kind kind = Kind::failed;
  std::string path;    // the file concerned, relative to the bundle; or the failure's text
  std::string description() const;
  bool operator==(const Problem&) const = default;
};

// An Ed25519 private key. Keys are made or read at run time; none is built in.
class SigningKey {
 public:
  static tl::expected<SigningKey, Problem> generate();
  // A PKCS#8 PEM private key.
  static tl::expected<SigningKey, Problem> fromPEM(std::string_view pem);
  std::string pem() const;
  // The public key: 64 lower-case hexadecimal digits.
  std::string publicKey() const;
  // The signature of `bytes`: 128 lower-case hexadecimal digits.
  std::string sign(std::string_view bytes) const;

 private:
  explicit SigningKey(std::shared_ptr<void> key) : key_(std::move(key)) {}
  std::shared_ptr<void> key_;  // EVP_PKEY
};

// Whose signatures count. Given by the caller: nothing here reads the
// environment, so no setting can talk the library out of a check.
struct Trust {
  std::vector<std::string> keys;  // public keys in hexadecimal
  // A developer's override: unsigned bundles and any signer are accepted
  // (a signature that is present must still hold).
  bool anySigner = false;

  // The release key built in (VESK_RELEASE_SIGNING_KEY at configure time;
  // none when empty), and nothing else.
  static Trust release();
  bool trusts(const std::string& publicKey) const;
};

// The release key built in; empty when the build was configured without one.
std::string releaseKey();

// Writes the manifest of every entry in the bundle and its signature. Fails
// with unsupportedFile for an entry that can't be signed.
tl::expected<void, Problem> sign(const std::filesystem::path& bundle, const SigningKey& key);

// The signer the manifest names, read without checking anything.
tl::expected<std::string, Problem> signer(const std::filesystem::path& bundle);

// Checks the signature and every entry; answers the signer's public key. A
// manifest of the first format, which named no folders, is `unreadable` here
// (signer() still reads it).
tl::expected<std::string, Problem> verify(const std::filesystem::path& bundle);

// Whether `signature` (hexadecimal) is `publicKey`'s signature of `bytes`.
bool holds(const std::string& publicKey, std::string_view bytes, const std::string& signature);

}  // namespace vesk::BundleSignature
