// Releases for the update tests: app bundles with a version, build and
// identifier, signed by a key made for the test; zips of them made by the zip
// program; crafted zips made by Tests/fixtures/plugins/make_zip.py.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "VeskCore/copies/bundle_signature.h"

namespace vesk::test {

struct AppSpec {
  std::optional<std::string> version = "1.4.0";
  std::optional<std::string> build = std::nullopt;
  std::optional<std::string> identifier = "com.example.vesk";
  std::string notes = "Faster start.\n";
  bool executable = true;
};

// Makes the app at `bundle`, signed by `signer` when given.
void makeApp(const std::filesystem::path& bundle, const AppSpec& spec,
             const BundleSignature::SigningKey* signer = nullptr);

// Zips the folder `app` as "Vesk.app" at the top of `zip` (links kept as links).
void zipApp(const std::filesystem::path& app, const std::filesystem::path& zip);

// Writes a crafted zip from a make_zip.py layout (JSON text).
void craftZip(const std::filesystem::path& zip, const std::string& layout);

}  // namespace vesk::test
