/*
 * Builds app bundles, signed or not, and packs them into ordinary or deliberately odd zips by
 * running outside programs, throwing when signing or a program fails so a test never goes on with
 * a half-made fixture.
 */
#include "release_fixture.h"

#include <fstream>
#include <map>
#include <stdexcept>

#include "VeskCore/copies/tool.h"
#include "bundle_fixture.h"

namespace vesk::test {

namespace fs = std::filesystem;

void makeApp(const fs::path& bundle, const AppSpec& spec, const BundleSignature::SigningKey* signer) {
  makeBundle(bundle, BundleSpec{.identifier = spec.identifier, .version = spec.version, .notes = spec.notes,
                                .executable = spec.executable});
  // A field without a value leaves its key out of this map: the default AppSpec gives a short
  // version of 1.4.0 and no CFBundleVersion.
  std::map<std::string, std::string> info{{"CFBundleName", "Vesk"}};
  if (spec.identifier) info["CFBundleIdentifier"] = *spec.identifier;
  if (spec.version) info["CFBundleShortVersionString"] = *spec.version;
  if (spec.build) info["CFBundleVersion"] = *spec.build;
  writeInfoPlist(bundle, info);
  // Signing comes last, once the bundle's contents are final.
  if (signer && !BundleSignature::sign(bundle, *signer)) throw std::runtime_error("can't sign " + bundle.string());
}

void zipApp(const fs::path& app, const fs::path& zip) {
  // The zip program names entries from its working folder, so a copy of the
  // app is staged there as "Vesk.app".
  fs::path stage = zip.parent_path() / (".stage-" + zip.filename().string());
  fs::create_directories(stage);
  fs::copy(app, stage / "Vesk.app", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // zip adds to an archive that already exists, so old entries would stay in the new one.
  fs::remove(zip);
  Tool::Options options;
  // With the stage as working folder, a relative zip path would land inside it, hence the absolute
  // path below.
  options.directory = stage.string();
  // -y keeps links as links.
  auto made = Tool::run("/usr/bin/zip", {"-qry", fs::absolute(zip).string(), "Vesk.app/"}, options);
  fs::remove_all(stage);
  if (!made.ok()) throw std::runtime_error("zip failed: " + made.output);
}

void craftZip(const fs::path& zip, const std::string& layout) {
  fs::path layoutFile = zip.string() + ".json";
  // The temporary stream closes at the end of this statement, so the layout is on disk before
  // Python reads it.
  std::ofstream(layoutFile) << layout;
  auto made =
      Tool::run("/usr/bin/python3", {VESK_TEST_FIXTURES "/plugins/make_zip.py", zip.string(), layoutFile.string()});
  fs::remove(layoutFile);
  if (!made.ok()) throw std::runtime_error("make_zip.py failed: " + made.output);
}

}  // namespace vesk::test
