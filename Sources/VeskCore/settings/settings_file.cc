/*
 * Turns the settings file into settings plus a list of problems, and words each failure to read,
 * create or save it for the person. A load starts with a plain read, makes the default text under
 * the lock when nothing is there, and parses whatever text it ends up with. The judgement of what
 * a read found is shared, so a read inside a guarded change refuses the same files as one outside
 * it. A missing file travels as an empty optional inside a successful result, so callers test the
 * result first and the optional second.
 */
#include "VeskCore/settings/settings_file.h"

#include <cerrno>
#include <cstring>

#include "VeskCore/core/l10n.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/settings/app_language.h"

namespace vesk {

std::string SettingsFileFailure::description() const {
  switch (kind) {
    case Kind::unreadable:
      return L10n::display("Vesk couldn't read the settings file %@ (%@), so it left the file as it is.", {path, reason});
    case Kind::notSettings:
      return L10n::display("The settings file %@ couldn't be read: %@. Vesk left the file as it is.", {path, reason});
    case Kind::notCreated:
      return L10n::display("Vesk couldn't make the settings file %@ (%@).", {path, reason});
    case Kind::notEdited:
      return L10n::display("Vesk didn't change the settings file %@: %@", {path, reason});
    case Kind::notWritten:
      return L10n::display("Vesk couldn't save the settings file %@ (%@). The file is as it was.", {path, reason});
    case Kind::notFlushed:
      return L10n::display("Vesk saved the settings file %@, but couldn't make sure it is on the disk (%@).",
                           {path, reason});
  }
  // Each Kind returns above, so only a value outside the enum gets here.
  return {};
}

namespace SettingsFile {

namespace {

Failure unreadable(const std::filesystem::path& path, std::string reason) {
  return Failure{Failure::Kind::unreadable, path.string(), std::move(reason)};
}

}  // namespace

tl::expected<std::optional<std::string>, Failure> textOf(const GuardedFile::Found& found,
                                                         const std::filesystem::path& path) {
  using State = GuardedFile::Found::State;
  switch (found.state) {
    case State::missing:
      // Nothing is made where a link points to nothing: it may point anywhere.
      if (found.danglingLink) {
        return tl::unexpected(unreadable(path, L10n::display("it is a link to a file that isn't there")));
      }
      // Empty optional means no file. A file that exists but holds blank text comes back as an
      // engaged optional, so load parses it instead of making the defaults over it.
      return std::optional<std::string>();
    case State::unreadable: return tl::unexpected(unreadable(path, std::strerror(found.error.code)));
    case State::notAFile: return tl::unexpected(unreadable(path, L10n::display("it isn't a regular file")));
    case State::tooLarge: return tl::unexpected(unreadable(path, L10n::display("it is larger than 4 MB")));
    case State::read: break;
  }
  // Checked last because the bytes count only for State::read; the other states have returned by
  // now.
  if (!utf8::isValid(found.bytes)) return tl::unexpected(unreadable(path, L10n::display("it isn't UTF-8 text")));
  return std::optional<std::string>(found.bytes);
}

tl::expected<std::optional<std::string>, Failure> readText(const std::filesystem::path& path) {
  return textOf(GuardedFile::read(path, kMaxBytes), path);
}

GuardedFile::Options guardedOptions(const FileCalls* calls) {
  GuardedFile::Options options;
  options.lockWait = std::chrono::milliseconds(kLockWaitMilliseconds);
  // The same limit readText passes, so a read under the lock and a plain one agree on what is too
  // large.
  options.largest = kMaxBytes;
  // The person's folder, made as a folder of theirs would be.
  options.makeFolders = 0777;
  options.calls = calls;
  return options;
}

Failure notSaved(const std::filesystem::path& path, const GuardedFile::Failure& failure) {
  return Failure{failure.committed ? Failure::Kind::notFlushed : Failure::Kind::notWritten, path.string(),
                 failure.description()};
}

tl::expected<Loaded, Failure> load(const std::filesystem::path& path, const FileCalls* calls) {
  // With a file in place this read is enough; the guarded change below, with its lock, is entered
  // only when nothing was found.
  auto text = readText(path);
  if (!text) return tl::unexpected(text.error());
  if (!*text) {
    // A first launch: the commented defaults, made only where nothing is.
    // Two first launches make it one at a time; the later one reads what
    // the first made.
    std::optional<Failure> refused;
    auto made = GuardedFile::change(path, guardedOptions(calls), [&](const GuardedFile::Found& found) {
      // Writes to the outer `text`, so when another launch made the file first, the decision is to
      // keep it and its text goes on to the parser below.
      text = textOf(found, path);
      if (!text) refused = text.error();
      if (!text || *text) return GuardedFile::Decision::keep();
      return GuardedFile::Decision::create(VeskSettings::defaultFileContents());
    });
    // Tested before `made`, because a refused read only decides to keep the file, and the reason
    // for it is held here.
    if (refused) return tl::unexpected(*refused);
    // Only the flush failed: the defaults are there, and a crash losing them loses nothing.
    if (made ? made->written : made.error().committed) return Loaded{VeskSettings(), {}, true};
    if (!made) {
      if (made.error().system.code != EEXIST) {
        return tl::unexpected(Failure{Failure::Kind::notCreated, path.string(), made.error().description()});
      }
      // Someone outside the lock made it first.
      text = readText(path);
      if (!text) return tl::unexpected(text.error());
    }
    // Something stood in the way of creating the file, yet reading it again found nothing. Without
    // this return the parse below would dereference an empty optional.
    if (!*text) return tl::unexpected(Failure{Failure::Kind::notCreated, path.string(), std::strerror(EEXIST)});
  }
  auto read = VeskSettings::parseReporting(**text);
  // Only a text refused as a whole fails the load; a bad value under one key arrives in
  // `read->second` and the other settings still count.
  if (!read) return tl::unexpected(Failure{Failure::Kind::notSettings, path.string(), read.error().description()});
  return Loaded{std::move(read->first), std::move(read->second), false};
}

}  // namespace SettingsFile

// Reads the language alone, without making a file or reporting anything: a missing, unreadable or
// refused file gives `system`, and a bad "language" value leaves the default of a fresh
// VeskSettings.
AppLanguage AppLanguage::fromSettingsFile(const std::filesystem::path& path) {
  auto text = SettingsFile::readText(path);
  if (!text || !*text) return system;
  auto read = VeskSettings::parseReporting(**text);
  if (!read) return system;
  return read->first.language;
}

}  // namespace vesk
