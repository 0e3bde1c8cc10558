/*
 * Goes back to an app bundle kept from before an update by swapping it with the installed one. The
 * same check that tells whether a kept bundle can be gone back to also opens the switch itself,
 * which then checks the signature, swaps, and only afterwards writes the records. A refusal before
 * the swap therefore leaves both bundles and the records as they were. Clearing out the kept
 * bundle is a separate step, decided by version alone.
 */
#include "VeskCore/copies/update_rollback.h"

#include <sys/stat.h>
#include <unistd.h>

#include "VeskCore/copies/bundle_info.h"
#include "VeskCore/copies/copy_files.h"
#include "VeskCore/copies/copy_state.h"
#include "VeskCore/copies/launch_record.h"
#include "VeskCore/copies/signature_check.h"
#include "VeskCore/copies/update_version.h"
#include "VeskCore/copies/your_vesk.h"

namespace vesk::UpdateRollback {
namespace {

bool isExecutableFile(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows links, so a link to a regular file passes; S_ISREG is needed because directories
  // can pass X_OK too.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> member(const std::map<std::string, std::string>& values, const char* key) {
  auto found = values.find(key);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

}  // namespace

std::filesystem::path previous() { return YourVesk::updates() / "previous" / "Vesk.app"; }

std::optional<std::string> available(const std::filesystem::path& installed, const std::optional<std::string>& expected,
                                     const std::filesystem::path& kept) {
  auto keptInfo = BundleInfo::read(kept);
  if (!keptInfo) return std::nullopt;
  auto version = member(*keptInfo, "CFBundleShortVersionString");
  if (!version) return std::nullopt;
  auto installedInfo = BundleInfo::read(installed);
  if (!installedInfo) return std::nullopt;
  if (member(*keptInfo, "CFBundleIdentifier") != member(*installedInfo, "CFBundleIdentifier")) return std::nullopt;
  if (!isExecutableFile(BundleInfo::executable(kept))) return std::nullopt;
  // Without an expected version, whichever version is kept will do.
  if (expected && *expected != *version) return std::nullopt;
  return version;
}

tl::expected<std::optional<std::string>, ChangeFailure> run(const std::filesystem::path& installed,
                                                             const std::filesystem::path& kept,
                                                             const BundleSignature::Trust& trust) {
  if (!available(installed, std::nullopt, kept)) {
    return tl::unexpected(ChangeFailure("There's no earlier Vesk to go back to."));
  }
  // Read before the swap, since afterwards this path holds the earlier app.
  auto leaving = BundleInfo::version(installed);
  if (auto checked = UpdateTools::checkSignature(kept, installed, trust); !checked) {
    return tl::unexpected(checked.error());
  }
  if (auto swapped = CopyFiles::swap(kept, installed); !swapped) {
    return tl::unexpected(ChangeFailure(swapped.error().description()));
  }
  // The earlier app is installed now; what follows only records it.
  const auto installedVersion = BundleInfo::version(installed);
  (void)CopyState::change(YourVesk::stateFile(), [&](std::optional<CopyState> state) {
    if (state) {
      state->plainVersion = installedVersion;
      state->rolledBack = leaving;
    }
    return state;
  });
  LaunchRecord{}.save(LaunchRecord::file());
  return leaving;
}

void tidy(const std::string& running, const std::filesystem::path& kept) {
  auto version = BundleInfo::version(kept);
  // A kept app whose version can't be read stays.
  if (!version || !UpdateTools::isNewer(running, *version)) return;
  std::error_code ignored;
  std::filesystem::remove_all(kept, ignored);
}

}  // namespace vesk::UpdateRollback
