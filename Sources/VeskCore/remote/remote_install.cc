// Installing the remote program on a server while the connection prepares
// itself: check the installed version, upload the build when it differs,
// tidy away old versions, and record the server folders. Runs on the
// preparing thread and blocks it.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/core/web_address.h"
#include "VeskCore/remote/remote_connection.h"
#include "VeskCore/remote/remote_helper_scripts.h"

namespace vesk {

namespace {

// A run folder path longer than this leaves no room for the socket names in it.
constexpr std::size_t kRunPathLimit = 69;
constexpr std::size_t kSocketPathLimit = 107;
// Builds are a few megabytes; a file past this is not one.
constexpr std::uintmax_t kBuildLimit = 256u * 1024 * 1024;
constexpr std::uintmax_t kVersionLimit = 4096;
constexpr int kTidyDays = 14;

// The whole file, when it is a regular file of at most `limit` bytes.
std::optional<std::string> readSmallFile(const std::string& path, std::uintmax_t limit) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(status.st_size) > limit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The version text of the builds beside it: "dev" without a readable UTF-8 file.
std::string versionText(const std::string& helperDirectory) {
  auto bytes = readSmallFile(helperDirectory + "/VERSION", kVersionLimit);
  if (!bytes || !utf8::isValid(*bytes)) return "dev";
  return std::string(trimmedOfWhiteSpace(*bytes));
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool safeTagCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

}  // namespace

std::optional<std::string> RemoteConnection::helperName(std::string_view kind) {
  std::string lower(kind);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "linux x86_64" || lower == "linux amd64") return "vesk-remote-linux-x86_64";
  if (lower == "linux aarch64" || lower == "linux arm64") return "vesk-remote-linux-aarch64";
  if (lower == "darwin arm64") return "vesk-remote-darwin-arm64";
  if (lower == "darwin x86_64") return "vesk-remote-darwin-x86_64";
  return std::nullopt;
}

std::string RemoteConnection::socketTag(std::string_view tag, std::string_view runDirectory) {
  static constexpr std::string_view suffix = "-control.sock";
  const std::size_t used = runDirectory.size() + 1 + suffix.size();
  const std::size_t room = used < kSocketPathLimit ? kSocketPathLimit - used : 0;
  const bool safe = !tag.empty() && tag.front() != '-' && tag != "." && tag != ".." &&
                    std::all_of(tag.begin(), tag.end(), safeTagCharacter);
  if (safe && tag.size() <= room) return std::string(tag);
  // The safe characters that fit, "-" and a digest that tells tags apart.
  const std::string digest = platform::hexDigest(platform::sha256(tag), 4);
  std::string kept;
  for (char c : tag) {
    if (safeTagCharacter(c) && !(kept.empty() && c == '-')) kept.push_back(c);
  }
  const std::size_t keep = room > digest.size() + 1 ? room - digest.size() - 1 : 0;
  if (kept.size() > keep) kept.resize(keep);
  return kept.empty() ? digest : kept + "-" + digest;
}

void RemoteConnection::installHelper(const std::string& kind, const std::string& home, const std::string& uid) {
  auto record = [this](std::optional<std::string> base, std::optional<std::string> versioned,
                       std::optional<std::string> run) {
    std::lock_guard guard(lock_);
    hasHelper_ = base.has_value();
    baseDirectory_ = std::move(base);
    binDirectory_ = std::move(versioned);
    runDirectory_ = std::move(run);
  };
  const std::string version = versionText(options_.helperDirectory);
  const auto name = helperName(kind);
  if (!name) return record(std::nullopt, std::nullopt, std::nullopt);
  const std::string folder = version + "-" + name->substr(12);

  // A user id that is not a number names no folder of the shared temporary one.
  const bool haveUid = allDigits(uid);
  const std::string shared = options_.serverTemp + "/.vesk-" + uid;
  std::vector<std::string> candidates{home + "/.vesk"};
  if (haveUid) candidates.push_back(shared);

  std::optional<std::string> program;
  bool programRead = false;
  for (const auto& base : candidates) {
    const std::string versioned = base + "/bin/" + folder;
    std::string run = base + "/run";
    if (run.size() > kRunPathLimit) {
      if (!haveUid) continue;
      run = shared + "/run";
    }
    // The cheap check first: most connections find the right version there.
    auto checked = exec(RemoteHelperScripts::check(base, versioned, run), std::nullopt,
                        options_.timings.installCheckTimeout, std::nullopt);
    bool installed = checked && std::string(trimmedOfWhiteSpace(checked->text())) == version;
    if (!installed) {
      if (!programRead) {
        program = readSmallFile(options_.helperDirectory + "/" + *name, kBuildLimit);
        programRead = true;
      }
      if (!program) continue;
      const std::string digest = platform::hexDigest(platform::sha256(*program));
      auto uploaded = exec(RemoteHelperScripts::upload(base, versioned, run, program->size(), digest), *program,
                           options_.timings.uploadTimeout, std::nullopt);
      installed = uploaded && std::string(trimmedOfWhiteSpace(uploaded->text())) == version;
    }
    if (!installed) continue;
    // Its result changes nothing: a failed tidy leaves only old versions and
    // sockets of ended forwards behind.
    exec(RemoteHelperScripts::tidyForwards(versioned, run) + "\n" + RemoteHelperScripts::tidy(versioned, kTidyDays), std::nullopt,
         options_.timings.tidyTimeout, std::nullopt);
    return record(base, versioned, run);
  }
  record(std::nullopt, std::nullopt, std::nullopt);
}

}  // namespace vesk
