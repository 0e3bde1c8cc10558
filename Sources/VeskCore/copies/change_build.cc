// The quick build, the message of a failed build, and the signed personal copy.
#include <set>

#include "VeskCore/copies/change_build.h"
#include "VeskCore/copies/change_context.h"
#include "VeskCore/copies/copy_files.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/environment.h"

namespace vesk::ChangeTools {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMostErrorLines = 40;
constexpr std::size_t kMostOutputLines = 30;
constexpr std::size_t kTailLines = 8;

// The lines of an output split at line feeds, empty ones dropped.
std::vector<std::string_view> nonEmptyLines(std::string_view output) {
  // The views point into the caller's buffer, which has to outlive the returned lines.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // With "a\n\nb" the passes start at 0, 2 and 3: "a" is kept, the empty piece at 2 is dropped,
  // and "b" ends at the size, 4. Start then becomes 5, which ends the loop.
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    if (end > start) lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Joins the half-open range from..to; `to` must not exceed the number of lines, and an empty range
// gives an empty string.
std::string joined(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string lastLines(std::string_view output, std::size_t count) {
  auto lines = nonEmptyLines(output);
  // The comparison keeps the unsigned subtraction from wrapping: 50 lines with a count of 30 start
  // at 20, while 5 lines start at 0.
  return joined(lines, lines.size() > count ? lines.size() - count : 0, lines.size());
}

void removeBuilding() {
  std::error_code ignored;
  fs::remove_all(YourVesk::building(), ignored);
}

}  // namespace

Tool::Result fastBuild(const SourceRepo& repo) {
  // One shell runs it all, so what the toolchain script sets holds for the builds, and "set -e"
  // ends the run at the first command that fails.
  std::string script = std::string("set -e\nsource ") + toolchainScript;
  for (const char* product : {"VeskApp", "vesk", "vesk-session"}) {
    script += std::string("\nswift build -c debug ") + optimiseFlag + " --product " + product;
  }
  Tool::Options options;
  // The toolchain script's path is relative, and swift build looks for its package here.
  options.directory = repo.folder().string();
  return Tool::shell(script, options);
}

std::string trimmedBuildOutput(std::string_view output) {
  auto lines = nonEmptyLines(output);
  std::vector<std::string_view> errors;
  // The set finds repeats while the vector keeps the order of first appearance, so the cap of 40
  // keeps the earliest errors.
  std::set<std::string_view> seen;
  for (auto line : lines) {
    if (line.find("error:") == std::string_view::npos || line.starts_with("error: fatalError")) continue;
    if (seen.insert(line).second) errors.push_back(line);
  }
  if (!errors.empty()) return "The build failed:\n" + joined(errors, 0, std::min(errors.size(), kMostErrorLines));
  return "The build failed:\n" + lastLines(output, kMostOutputLines);
}

std::string outputTail(std::string_view output) { return lastLines(output, kTailLines); }

tl::expected<void, ChangeFailure> makeCopy(const SourceRepo& repo, const ReadyCopy& note, bool) {
  auto known = facts();
  if (!known) return tl::unexpected(known.error());
  // The personal copy's bundle ID is derived from this one further down, so stop before any script
  // runs.
  if (!known->plainBundleID) return tl::unexpected(ChangeFailure("Vesk has to be open for this."));

  // The identity script runs from our own folder, with the identity folder as its one argument.
  auto identity = Tool::run((repo.folder() / identityScript).string(), {YourVesk::identity().string()});
  if (!identity.ok()) {
    return tl::unexpected(ChangeFailure("Couldn't get this Mac's signing identity ready: " + identity.output));
  }

  // A build that failed or was stopped earlier can have left files here, since the failure returns
  // below don't clear the folder.
  removeBuilding();
  auto release = repo.askedText({"rev-parse", "release"});
  if (!release) return tl::unexpected(release.error());
  Tool::Options options;
  options.directory = repo.folder().string();
  options.environment = {
      {"VESK_BUILD_DIR", YourVesk::building().string()},
      {"VESK_SIGN_IDENTITY", SourceGit::trimmed(identity.output)},
      {"VESK_SIGN_KEYCHAIN", (YourVesk::identity() / "personal.keychain-db").string()},
      {"VESK_COPY", "personal"},
      {"VESK_BUNDLE_ID", YourVesk::personalBundleID(*known->plainBundleID)},
      {"VESK_RELEASE_COMMIT", *release},
  };
  // An unset variable, or any value but exactly "debug", gives a release build.
  const std::string configuration =
      environmentValue("VESK_DEV_COPY_CONFIG") == std::optional<std::string>("debug") ? "debug" : "release";
  auto built = Tool::run((repo.folder() / buildScript).string(), {configuration}, options);
  if (!built.ok()) return tl::unexpected(ChangeFailure(trimmedBuildOutput(built.output)));

  // The note comes after the move, so a failed build or move never writes a note for a copy that
  // didn't arrive.
  if (auto moved = CopyFiles::move(YourVesk::building() / "Vesk.app", YourVesk::ready()); !moved) {
    return tl::unexpected(ChangeFailure(moved.error().description()));
  }
  removeBuilding();
  if (auto saved = note.save(YourVesk::readyNote()); !saved) {
    return tl::unexpected(ChangeFailure(saved.error().description()));
  }
  return {};
}

}  // namespace vesk::ChangeTools
