/*
 * Keeps themes as JSON files in one folder and finds them by the name stored inside, compared
 * without regard to case, not by file name. entries() is the shared way in: lookups, saving,
 * deleting and name choice all use it, and it lists the folder anew on each call. save() and
 * deleteTheme() first lock the folder, then pick a file from that listing, and look at the file
 * once more inside GuardedFile::change before touching it. Plain reads take no lock.
 */
#include "VeskCore/settings/theme_library.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/l10n.h"
#include "VeskCore/core/natural_order.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/core/user_characters.h"
#include "VeskCore/core/vesk_paths.h"
#include "VeskCore/settings/theme_text.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// Whether the character's first code point is a letter or a number by its general category.
bool isLetterOrNumber(std::string_view character) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(character.data());
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(bytes, i, static_cast<int32_t>(character.size()), c);
  // U8_NEXT gives a negative value for malformed UTF-8; such a character then counts as a
  // separator in file().
  if (c < 0) return false;
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// What a path holds, as far as saving there is concerned.
enum class Holding { nothing, unreadable, notATheme, theme };

struct Inspected {
  Holding holding = Holding::nothing;
  std::string name;  // theme: its name
};

Inspected inspect(const fs::path& file) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(file, error))) return {};
  auto bytes = ThemeText::readFile(file);
  // The file can vanish between the status check and this read, so ENOENT still means nothing is
  // there. Other errors mean something is there that can't be looked into.
  if (!bytes) return {bytes.error().code == ENOENT ? Holding::nothing : Holding::unreadable, {}};
  auto theme = Theme::decodeText(*bytes);
  if (!theme) return {Holding::notATheme, {}};
  return {Holding::theme, theme->name};
}

ThemeLibraryFailure systemFailure(SystemError error) {
  ThemeLibraryFailure failure;
  failure.kind = ThemeLibraryFailure::Kind::system;
  failure.system = std::move(error);
  return failure;
}

}  // namespace

std::string ThemeFileNeedsFixing::description() const {
  return L10n::display("Vesk can't read %@.", {file.filename().string()});
}

std::string ThemeLibraryFailure::description() const {
  switch (kind) {
    case Kind::system: return system.description();
    case Kind::needsFixing: return needsFixing.description();
  }
  return system.description();
}

ThemeLibrary::ThemeLibrary() : directory_(VeskPaths::configDirectory() / "themes") {}

ThemeLibrary::ThemeLibrary(fs::path directory) : directory_(std::move(directory)) {}

std::vector<ThemeLibrary::Entry> ThemeLibrary::entries() const {
  // File names sorted first, so that themes of equal names come in a fixed order.
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    if (path.extension() == ".json") files.push_back(path);
  }
  std::sort(files.begin(), files.end());
  std::vector<Entry> found;
  for (const fs::path& file : files) {
    auto bytes = ThemeText::readFile(file);
    // Files that can't be read or decoded are left out without a word, so one broken file doesn't
    // hide the rest. save() uses inspect() to notice one that stands in its way.
    if (!bytes) continue;
    auto theme = Theme::decodeText(*bytes);
    if (!theme) continue;
    found.push_back({file, std::move(*theme)});
  }
  // The sort must be stable: it keeps the file-name order among equal names, which decides which
  // of them theme(), save() and deleteTheme() meet first.
  NaturalOrder::stableSort(found, [](const Entry& entry) -> const std::string& { return entry.theme.name; });
  return found;
}

std::vector<Theme> ThemeLibrary::all() const {
  std::vector<Theme> themes;
  // The temporary vector lives until the loop ends, so its themes can be moved out instead of
  // copied.
  for (Entry& entry : entries()) themes.push_back(std::move(entry.theme));
  return themes;
}

std::optional<Theme> ThemeLibrary::theme(std::string_view name) const {
  // Built-in themes are tried first: a file with a built-in's name is not returned here, and a
  // built-in is found without reading the folder.
  for (const Theme& builtIn : Theme::builtIns()) {
    if (ThemeText::equalIgnoringCase(builtIn.name, name)) return builtIn;
  }
  for (Entry& entry : entries()) {
    if (ThemeText::equalIgnoringCase(entry.theme.name, name)) return std::move(entry.theme);
  }
  return std::nullopt;
}

fs::path ThemeLibrary::file(std::string_view name) const {
  // Lower case first, so names that differ only in case lead to one file. Different names can
  // still meet: "Dusk & Dawn" and "dusk/dawn" both give "dusk-dawn.json", which save() has to sort
  // out.
  const std::string lower = unicode::lowercased(name);
  UserCharacters characters(lower);
  std::string stem;
  bool dash = false;
  for (std::size_t i = 0; i < characters.count(); ++i) {
    std::string_view c = characters.at(i);
    if (isLetterOrNumber(c)) {
      // A separator is only remembered until the next letter or number arrives. Runs therefore
      // shrink to one dash, and none stands at either end: "Dusk & Dawn!" gives "dusk-dawn".
      if (dash && !stem.empty()) stem += '-';
      dash = false;
      stem += c;
    } else {
      dash = true;
    }
  }
  // A name with no letter or number, such as "***", would otherwise leave a file called just
  // ".json".
  if (stem.empty()) stem = "theme";
  return directory_ / (stem + ".json");
}

namespace {

// Saves and deletions of one themes folder take turns under a lock on the
// folder itself: no file of Vesk's stands among the person's themes.
constexpr std::chrono::milliseconds kLockWait{10'000};

GuardedFile::Options themeFiles() {
  GuardedFile::Options options;
  options.lock = GuardedFile::Options::LockPlace::folder;
  options.lockWait = kLockWait;
  options.largest = 0;  // only what stands there counts, not its bytes
  return options;
}

}  // namespace

tl::expected<fs::path, ThemeLibraryFailure> ThemeLibrary::save(const Theme& theme) const {
  // Made as a folder of the person's would be.
  if (auto made = GuardedFile::makeFolders(directory_, 0777); !made) return tl::unexpected(systemFailure(made.error().system));
  // The folder has to exist before it can be locked. The lock is held until the function returns,
  // so choosing the file and writing it happen in one turn.
  auto lock = GuardedFile::Lock::onFolder(directory_, kLockWait);
  if (!lock) return tl::unexpected(systemFailure(lock.error().system));

  const fs::path preferred = file(theme.name);
  const Inspected atPreferred = inspect(preferred);
  // This comes before the search for the theme's own file, so text at the preferred path that
  // isn't a theme stops the save and is never overwritten.
  if (atPreferred.holding == Holding::notATheme) {
    ThemeLibraryFailure failure;
    failure.kind = ThemeLibraryFailure::Kind::needsFixing;
    failure.needsFixing = {preferred};
    return tl::unexpected(std::move(failure));
  }

  // The theme's own file when it has one, so a changed theme replaces itself.
  std::optional<fs::path> target;
  // The file found may have a name unlike the preferred one, for instance when the person renamed
  // it; the theme stays there.
  for (const Entry& entry : entries()) {
    if (ThemeText::equalIgnoringCase(entry.theme.name, theme.name)) {
      target = entry.file;
      break;
    }
  }
  if (!target && (atPreferred.holding == Holding::nothing || atPreferred.holding == Holding::unreadable)) {
    target = preferred;
  }
  // Another theme's name maps to the same file: take the first free numbered name.
  std::error_code error;
  // With "dusk-dawn.json" held by another theme, "dusk-dawn-2.json" is tried, then 3 and on.
  // symlink_status doesn't follow links, so a link whose target is gone still counts as taken.
  for (int n = 2; !target; ++n) {
    fs::path candidate = directory_ / (preferred.stem().string() + "-" + std::to_string(n) + ".json");
    if (!fs::exists(fs::symlink_status(candidate, error))) target = candidate;
  }

  // The whole theme replaces what was chosen; a file put there since by hand
  // that holds another theme, or none, is the person's and stays.
  std::optional<ThemeLibraryFailure> refused;
  auto written = GuardedFile::change(*lock, *target, themeFiles(), [&](const GuardedFile::Found& found) {
    // The callback can only answer keep or write, and keeping is no error to change(), so a
    // refusal travels out through this variable. It is cleared first so that an answer from an
    // earlier call can't linger.
    refused.reset();
    const Inspected now = found.state == GuardedFile::Found::State::missing ? Inspected{} : inspect(*target);
    if (now.holding == Holding::notATheme || (now.holding == Holding::theme &&
                                              !ThemeText::equalIgnoringCase(now.name, theme.name))) {
      ThemeLibraryFailure failure;
      failure.kind = ThemeLibraryFailure::Kind::needsFixing;
      failure.needsFixing = {*target};
      // A readable theme of another name needs no fixing, so this case is reported as a system
      // error saying the file exists.
      if (now.holding == Holding::theme) failure = systemFailure(SystemError{"rename", target->string(), EEXIST});
      refused = std::move(failure);
      return GuardedFile::Decision::keep();
    }
    return GuardedFile::Decision::write(theme.encoded());
  });
  if (refused) return tl::unexpected(std::move(*refused));
  // An error marked as committed is passed over: the change counts as made, and the path is
  // returned as for a success.
  if (!written && !written.error().committed) return tl::unexpected(systemFailure(written.error().system));
  return *target;
}

tl::expected<void, ThemeLibraryFailure> ThemeLibrary::deleteTheme(std::string_view name) const {
  auto lock = GuardedFile::Lock::onFolder(directory_, kLockWait);
  if (!lock) {
    // No folder: no theme to delete.
    if (lock.error().system.code == ENOENT) return {};
    return tl::unexpected(systemFailure(lock.error().system));
  }
  // Only the first match in listing order is handled, and then the function returns. Finding no
  // match is a success too, since the theme is already absent.
  for (const Entry& entry : entries()) {
    if (!ThemeText::equalIgnoringCase(entry.theme.name, name)) continue;
    // Only while it still holds that theme.
    auto removed = GuardedFile::change(*lock, entry.file, themeFiles(), [&](const GuardedFile::Found& found) {
      if (found.state == GuardedFile::Found::State::missing) return GuardedFile::Decision::keep();
      const Inspected now = inspect(entry.file);
      // The listing was read before change() ran, so the name is checked again here; a file that
      // now holds something else is kept, and the call still succeeds.
      if (now.holding != Holding::theme || !ThemeText::equalIgnoringCase(now.name, name)) {
        return GuardedFile::Decision::keep();
      }
      return GuardedFile::Decision::remove();
    });
    if (!removed && !removed.error().committed) return tl::unexpected(systemFailure(removed.error().system));
    return {};
  }
  return {};
}

std::string ThemeLibrary::freeName(std::string_view name) const {
  // Names are held in lower case to match how lookups compare them; the name returned keeps the
  // caller's own capitals.
  std::set<std::string> taken;
  for (const Theme& builtIn : Theme::builtIns()) taken.insert(unicode::lowercased(builtIn.name));
  for (const Theme& theme : all()) taken.insert(unicode::lowercased(theme.name));
  if (!taken.count(unicode::lowercased(name))) return std::string(name);
  // With "Dusk" and "dusk 2" taken, the answer is "Dusk 3". The set is finite, so a free number
  // turns up. Nothing reserves the name: it was free when the folder was read, and a later save
  // may find it taken.
  for (int n = 2;; ++n) {
    std::string candidate = std::string(name) + " " + std::to_string(n);
    if (!taken.count(unicode::lowercased(candidate))) return candidate;
  }
}

}  // namespace vesk
