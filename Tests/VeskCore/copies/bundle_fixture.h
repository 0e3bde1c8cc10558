// App bundles made for the tests: the folder layout, an XML Info.plist written
// through libplist, an executable, the source archive made by tar and the
// release notes.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vesk::test {

struct BundleSpec {
  std::optional<std::string> identifier = "com.example.vesk";
  std::optional<std::string> version = "1.0";
  std::string sourceCommit = "0123456789abcdef0123456789abcdef01234567";
  std::string notes = "Faster start.\n";
  bool executable = true;  // Contents/MacOS/Vesk present and executable
};

// Makes the bundle at `bundle` (its folders made first).
void makeBundle(const std::filesystem::path& bundle, const BundleSpec& spec = BundleSpec());

// Writes Contents/Info.plist as an XML property list of text values.
void writeInfoPlist(const std::filesystem::path& bundle, const std::map<std::string, std::string>& values);

}  // namespace vesk::test
