/*
 * Takes a release from a zip or an app folder to the waiting place, and reads the notes an app
 * carries. A release first lands in a scratch folder, is compared there with the installed app by
 * identifier, version, build and signature, and moves on only when all of that passes. The scratch
 * folder has one fixed name and is emptied at the start, so two runs at once would delete each
 * other's work; this is why the update lock must be held. Reading notes is separate: a bounded
 * read, then trimming and cutting by character.
 */
#include "VeskCore/copies/release_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "VeskCore/copies/bundle_info.h"
#include "VeskCore/copies/copy_files.h"
#include "VeskCore/copies/signature_check.h"
#include "VeskCore/copies/update_version.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/system_error.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/user_characters.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/plugins/plugin_sentence.h"

namespace vesk::UpdateTools {
namespace {

namespace fs = std::filesystem;

// The most of a notes file read; notes are cut far shorter.
constexpr std::size_t kMaxNotesBytes = 1024 * 1024;

ChangeFailure shownFailure(std::string_view english, const std::vector<std::string>& values = {}) {
  return ChangeFailure(PluginSentence::shown(english, values));
}

// An executable regular file, links followed.
bool isExecutableFile(const fs::path& path) {
  // Any one of the three execute bits is enough, so this doesn't prove that the current user may
  // run the file.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// A folder itself, not a link to one.
bool isRealFolder(const fs::path& path) {
  std::error_code error;
  // symlink_status looks at the link itself, so a link to a folder answers false; so does a path
  // that can't be examined.
  return fs::symlink_status(path, error).type() == fs::file_type::directory;
}

// Removes the incoming folder however the unpacking ends.
class IncomingFolder {
 public:
  explicit IncomingFolder(fs::path path) : path_(std::move(path)) {}
  // After a successful move the app is already gone from here, and only what is left of the
  // scratch folder is removed.
  ~IncomingFolder() { PluginArchive::removeTree(path_); }
  IncomingFolder(const IncomingFolder&) = delete;
  IncomingFolder& operator=(const IncomingFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

tl::expected<fs::path, ChangeFailure> makeIncoming() {
  // One name, under the update lock: what a stopped run left there is
  // removed first, so no stop leaves an app behind for good.
  fs::path folder = YourVesk::updates() / "incoming";
  PluginArchive::removeTree(folder);
  std::error_code error;
  fs::create_directories(YourVesk::updates(), error);
  if (!error) fs::create_directory(folder, error);
  if (error) return tl::unexpected(ChangeFailure(SystemError{"mkdir", folder.string(), error.value()}.description()));
  return folder;
}

// Copies an app as it is, links as links; a link given as the release is followed.
bool copyApp(const fs::path& release, const fs::path& target) {
  std::error_code error;
  fs::path source = release;
  // With copy_symlinks, a link passed as the source would be recreated as a link instead of
  // copying the app behind it, so the outermost link is resolved first. Links inside the app stay
  // links.
  if (fs::is_symlink(release, error)) source = fs::canonical(release, error);
  if (error) return false;
  fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  return !error;
}

// At most kMaxNotesBytes of a regular file, never blocking on anything else;
// a cut in the middle of a character drops that character.
std::optional<std::string> readNotes(const fs::path& path) {
  // Without O_NONBLOCK, opening a named pipe would wait for a writer before fstat could turn it
  // away.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string bytes(kMaxNotesBytes, '\0');
  std::size_t filled = 0;
  // A read may return fewer bytes than asked for, so reading goes on until the buffer is full or
  // the file ends; an interrupted read is tried again.
  while (filled < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  // Only a full buffer can have been cut. The loop steps back over continuation bytes (10xxxxxx)
  // to the byte that leads them: with E2 82 at the end it passes 82, finds E2 and drops both. Left
  // in place, such a fragment would make the UTF-8 test below reject the whole text.
  if (filled == kMaxNotesBytes) {
    std::size_t start = bytes.size();
    while (start > 0 && bytes.size() - start < 4 && (static_cast<unsigned char>(bytes[start - 1]) & 0xC0) == 0x80) {
      --start;
    }
    if (start > 0 && static_cast<unsigned char>(bytes[start - 1]) >= 0xC0) bytes.resize(start - 1);
  }
  if (!utf8::isValid(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

fs::path waitingApp() { return YourVesk::updates() / "waiting" / "Vesk.app"; }

tl::expected<fs::path, ChangeFailure> unpackRelease(const fs::path& release, const fs::path& installed,
                                                    const ReleaseCheckOptions& options) {
  auto made = makeIncoming();
  if (!made) return tl::unexpected(made.error());
  // From here on each return removes the scratch folder, the successful one included.
  IncomingFolder incoming(*made);
  // Both branches must leave the app at this path. If an archive unpacks without a Vesk.app at its
  // top, the folder test in checkRelease turns it away.
  fs::path newApp = incoming.path() / "Vesk.app";
  const std::string name = release.filename().string();

  if (release.extension() == ".zip") {
    // Every entry is checked before anything is written.
    if (!PluginArchive::unpack(release, incoming.path(), options.limits)) {
      return tl::unexpected(ChangeFailure("Couldn't open " + name + "."));
    }
  } else if (!copyApp(release, newApp)) {
    return tl::unexpected(ChangeFailure("Couldn't copy " + name + "."));
  }

  if (auto checked = checkRelease(newApp, installed, options.trust); !checked) {
    return tl::unexpected(checked.error());
  }
  // The feed's version names the download's folder and decides what is
  // offered again; the app's version is what gets installed: they must agree.
  if (options.version) {
    const std::string inside = BundleInfo::version(newApp).value_or("");
    if (!isSameVersion(inside, *options.version)) {
      return tl::unexpected(
          shownFailure("The feed names Vesk %@, but its archive holds Vesk %@.", {*options.version, inside}));
    }
  }
  fs::path waiting = waitingApp();
  // Comes after the last check, so a refused release never touches an app that is already waiting.
  if (auto moved = CopyFiles::move(newApp, waiting); !moved) {
    return tl::unexpected(ChangeFailure(moved.error().description()));
  }
  return waiting;
}

tl::expected<void, ChangeFailure> checkRelease(const fs::path& newApp, const fs::path& installed,
                                               const BundleSignature::Trust& trust) {
  // The folder test comes first, because Info.plist and the executable would otherwise be read
  // through a link from somewhere else. In the condition below, newInfo is tested before it is
  // used, and a link found leading outside is a refusal.
  auto newInfo = isRealFolder(newApp) ? BundleInfo::read(newApp) : std::nullopt;
  if (!newInfo || !newInfo->contains("CFBundleShortVersionString") ||
      !isExecutableFile(BundleInfo::executable(newApp)) || PluginArchive::firstLinkLeadingOutside(newApp)) {
    return tl::unexpected(shownFailure("That isn't a copy of Vesk."));
  }
  auto installedInfo = BundleInfo::read(installed);
  if (!installedInfo || !installedInfo->contains("CFBundleShortVersionString")) {
    return tl::unexpected(
        shownFailure("Can't find the Vesk that's installed, so there's nothing to compare this with."));
  }
  auto valueOf = [](const std::map<std::string, std::string>& info, const char* key) -> std::optional<std::string> {
    auto found = info.find(key);
    if (found == info.end()) return std::nullopt;
    return found->second;
  };
  // The optionals are compared, not their texts, so an identifier missing on one side only counts
  // as a difference.
  if (valueOf(*newInfo, "CFBundleIdentifier") != valueOf(*installedInfo, "CFBundleIdentifier")) {
    return tl::unexpected(shownFailure("That isn't a copy of this Vesk."));
  }
  // Both maps were tested for this key above, so at() can't throw here.
  const std::string newVersion = newInfo->at("CFBundleShortVersionString");
  const std::string installedVersion = installedInfo->at("CFBundleShortVersionString");
  const std::string newBuild = valueOf(*newInfo, "CFBundleVersion").value_or("0");
  const std::string installedBuild = valueOf(*installedInfo, "CFBundleVersion").value_or("0");
  // The build decides only between equal versions: 2.1 build 41 may replace 2.1 build 40, while
  // 2.1 build 40 may not replace itself.
  bool newer = isNewer(newVersion, installedVersion) ||
               (isSameVersion(newVersion, installedVersion) && isNewer(newBuild, installedBuild));
  if (!newer) {
    return tl::unexpected(
        shownFailure("That copy of Vesk %@ isn't newer than the %@ you have.", {newVersion, installedVersion}));
  }
  return checkSignature(newApp, installed, trust);
}

std::optional<std::string> notesInside(const fs::path& app) {
  auto text = readNotes(app / "Contents" / "Resources" / notesFile);
  if (!text) return std::nullopt;
  UserCharacters characters(*text);
  std::size_t first = 0;
  std::size_t end = characters.count();
  auto blank = [&](std::size_t i) { return characters.isWhiteSpace(i) || characters.isLineEnd(i); };
  while (first < end && blank(first)) ++first;
  while (end > first && blank(end - 1)) --end;
  if (first == end) return std::nullopt;
  std::string notes;
  // The limit counts from the first character that isn't blank: with first 2 and end 5000,
  // characters 2 up to but not including 4002 are kept. Trimming came before the cut, so cut notes
  // can still end in white space.
  characters.appendTo(notes, first, std::min(end, first + kMaxNotesCharacters));
  return notes;
}

}  // namespace vesk::UpdateTools
