/*
 * Adds, removes and looks for Vesk's hooks in one agent's configuration file, joining the text
 * edits of AgentHooks to the locked file changes of GuardedFile. An install or removal works out
 * the path, then hands GuardedFile::change a callback that checks the file's state, size and
 * encoding, asks AgentHooks for the new text, and decides whether to keep, write or delete. The
 * callback can answer only with a decision, so the reason for a refusal travels out through a
 * captured variable that is looked at first afterwards. The query for installed hooks uses the
 * same checks on a plain read and changes nothing.
 */
#include "VeskCore/agents/agent_hook_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/l10n.h"
#include "VeskCore/core/utf8_text.h"

namespace vesk::AgentHookFiles {

namespace {

using Form = AgentProfile::HookInstall::Form;

Failure failed(Failure::Kind kind, const std::filesystem::path& path, SystemError system = {}) {
  Failure failure;
  failure.kind = kind;
  failure.path = path;
  failure.system = std::move(system);
  return failure;
}

// The text of what was found at the path; nothing when no file is there.
tl::expected<std::optional<std::string>, Failure> textOf(const GuardedFile::Found& found,
                                                         const std::filesystem::path& path) {
  using State = GuardedFile::Found::State;
  // Three outcomes leave here: an error, a success holding no text for a missing file, and a
  // success holding text. An existing file of zero bytes is the third, so callers can tell it from
  // a missing one.
  switch (found.state) {
    case State::missing:
      // Nothing is made where a link points to nothing: it may point anywhere.
      if (found.danglingLink) return tl::unexpected(failed(Failure::Kind::danglingLink, path));
      return std::optional<std::string>{};
    case State::unreadable: return tl::unexpected(failed(Failure::Kind::unreadable, path, found.error));
    case State::notAFile: return tl::unexpected(failed(Failure::Kind::notAFile, path));
    case State::tooLarge: return tl::unexpected(failed(Failure::Kind::tooLarge, path));
    case State::read: break;
  }
  // Checked before any editing, so AgentHooks is handed only valid UTF-8 from a file that was
  // read.
  if (!utf8::isValid(found.bytes)) return tl::unexpected(failed(Failure::Kind::notUTF8, path));
  return std::optional<std::string>(found.bytes);
}

// Changes of one agent file, from any process, take turns; each is made to
// the file read again under the lock, so none writes over another's change.
// The lock is the folder's: no file of ours stands among the agent's.
GuardedFile::Options guardedOptions(const FileCalls* calls) {
  GuardedFile::Options options;
  options.lock = GuardedFile::Options::LockPlace::folder;
  options.lockWait = std::chrono::milliseconds(kLockWaitMilliseconds);
  options.largest = kMaxBytes;
  options.calls = calls;
  return options;
}

Failure notWritten(const std::filesystem::path& path, const GuardedFile::Failure& failure) {
  // A committed failure means the new file already stands in place, so the person must not be told
  // that the file is as it was.
  return failed(failure.committed ? Failure::Kind::notFlushed : Failure::Kind::notWritten, path, failure.system);
}

// Null for an id outside the catalog, such as "other", and for a profile without hooks. A non-null
// result therefore lets callers dereference hookInstall without testing it again.
const AgentProfile* hookedProfile(const AgentIdentity& agent) {
  const AgentProfile* profile = AgentCatalog::profile(agent.rawValue);
  return profile && profile->hookInstall ? profile : nullptr;
}

Failure notEditable(const std::filesystem::path& path, AgentHooks::Failure hooks) {
  Failure failure = failed(Failure::Kind::notEditable, path);
  failure.hooks = std::move(hooks);
  return failure;
}

}  // namespace

std::string Failure::description() const {
  const std::string file = path.string();
  switch (kind) {
    case Kind::unreadable:
      return L10n::display("Vesk couldn't read %@ (%@), so it left the file as it is.", {file, system.description()});
    case Kind::notAFile: return L10n::display("%@ isn't a regular file, so Vesk left it alone.", {file});
    case Kind::notUTF8: return L10n::display("%@ isn't UTF-8 text, so Vesk left it alone.", {file});
    case Kind::tooLarge:
      // The shift turns bytes into whole mebibytes: 8 << 20 is 8388608, and shifting it back by 20
      // gives 8. A limit that isn't a whole number of them would be shown rounded down.
      return L10n::display("%@ is larger than %@ MB, so Vesk left it alone.", {file, std::to_string(kMaxBytes >> 20)});
    case Kind::notEditable:
      // Only this kind of hooks failure is worded as broken JSON; the others show the hooks' own
      // description after the file name.
      if (hooks.kind == AgentHooks::Failure::Kind::unreadable) {
        return L10n::display("%@ isn't valid JSON (%@), so Vesk left it alone.", {file, hooks.description()});
      }
      return file + ": " + hooks.description();
    case Kind::notWritten:
      return L10n::display("Vesk couldn't change %@ (%@), so it is as it was.", {file, system.description()});
    case Kind::notFlushed:
      return L10n::display("Vesk changed %@, but couldn't make sure it is on the disk (%@).",
                           {file, system.description()});
    case Kind::readOnly: return L10n::display("%@ is read-only, so Vesk left it alone.", {file});
    case Kind::danglingLink:
      return L10n::display("%@ is a link to a file that isn't there, so Vesk left it alone.", {file});
    case Kind::notVesks: return L10n::display("%@ isn't Vesk's own hook file, so Vesk left it alone.", {file});
  }
  // Reached only if kind holds a value outside the enumeration, since each case above returns.
  return file;
}

tl::expected<Outcome, Failure> install(const AgentIdentity& agent, const Place& place, const FileCalls* calls) {
  std::filesystem::path path = AgentHooks::configURL(agent, place.environment, place.home);
  if (!hookedProfile(agent)) return Outcome{path, false};
  GuardedFile::Options options = guardedOptions(calls);
  // Octal mode: folders made on the way are open to their owner alone. Removal leaves this option
  // unset, as it has no need to make folders.
  options.makeFolders = 0700;
  // What stands at the own file's path and is not Vesk's file is the person's.
  const bool ownForm = hookedProfile(agent)->hookInstall->form == Form::ownFile;
  std::optional<Failure> refused;
  auto changed = GuardedFile::change(path, options, [&](const GuardedFile::Found& found) {
    // Cleared on entry so that the refusal always belongs to the latest call of this callback.
    refused.reset();
    auto text = textOf(found, path);
    if (!text) {
      refused = text.error();
      return GuardedFile::Decision::keep();
    }
    const std::string before = text->value_or("");
    // A missing file passes this test too, with the fallback text, so isOwnFile must accept that
    // text for a first install to succeed.
    if (ownForm && !AgentHooks::isOwnFile(agent, before)) {
      refused = failed(Failure::Kind::notVesks, path);
      return GuardedFile::Decision::keep();
    }
    auto after = AgentHooks::installing(agent, before);
    if (!after) {
      refused = notEditable(path, after.error());
      return GuardedFile::Decision::keep();
    }
    // An unchanged file is kept only if it exists; a missing one goes on to be written. Standing
    // before the read-only test, this lets an install succeed on a read-only file that already has
    // the hooks.
    if (*text && *after == before) return GuardedFile::Decision::keep();
    if (found.readOnly()) {
      refused = failed(Failure::Kind::readOnly, path);
      return GuardedFile::Decision::keep();
    }
    return GuardedFile::Decision::write(std::move(*after));
  });
  // Must come before the look at the result: a refusal also answers keep, which could otherwise
  // pass for a successful call that had nothing to change.
  if (refused) return tl::unexpected(std::move(*refused));
  if (!changed) return tl::unexpected(notWritten(path, changed.error()));
  return Outcome{path, changed->written};
}

tl::expected<Outcome, Failure> remove(const AgentIdentity& agent, const Place& place, const FileCalls* calls) {
  std::filesystem::path path = AgentHooks::configURL(agent, place.environment, place.home);
  const AgentProfile* profile = hookedProfile(agent);
  if (!profile) return Outcome{path, false};
  // No folder: no file, and nothing to lock beside it.
  if (struct stat folder {}; ::stat(path.parent_path().c_str(), &folder) != 0) return Outcome{path, false};
  std::optional<Failure> refused;
  const bool ownForm = profile->hookInstall->form == Form::ownFile;
  auto changed = GuardedFile::change(path, guardedOptions(calls), [&](const GuardedFile::Found& found) {
    refused.reset();
    auto text = textOf(found, path);
    if (!text) {
      refused = text.error();
      return GuardedFile::Decision::keep();
    }
    if (!*text) return GuardedFile::Decision::keep();
    // Ownership is settled before any new text is made, so a file that isOwnFile rejects can be
    // neither rewritten nor deleted.
    if (ownForm && !AgentHooks::isOwnFile(agent, **text)) {
      refused = failed(Failure::Kind::notVesks, path);
      return GuardedFile::Decision::keep();
    }
    auto after = AgentHooks::removing(agent, **text);
    if (!after) {
      refused = notEditable(path, after.error());
      return GuardedFile::Decision::keep();
    }
    // Deletion needs both the own-file form and an empty result. A shared settings file left with
    // no text is written back empty instead, because it belongs to the agent.
    const bool goes = profile->hookInstall->form == Form::ownFile && after->empty();
    // The test for deletion comes first because an own file that is already empty equals its new
    // text, and comparing alone would leave it standing.
    if (!goes && *after == **text) return GuardedFile::Decision::keep();
    if (found.readOnly()) {
      refused = failed(Failure::Kind::readOnly, path);
      return GuardedFile::Decision::keep();
    }
    // The agent's own hook file is deleted rather than left empty.
    return goes ? GuardedFile::Decision::remove() : GuardedFile::Decision::write(std::move(*after));
  });
  if (refused) return tl::unexpected(std::move(*refused));
  if (!changed) return tl::unexpected(notWritten(path, changed.error()));
  // Deleting the file counts as a change just as rewriting it does.
  return Outcome{path, changed->written || changed->removed};
}

tl::expected<bool, Failure> isInstalled(const AgentIdentity& agent, const Place& place) {
  if (!hookedProfile(agent)) return false;
  std::filesystem::path path = AgentHooks::configURL(agent, place.environment, place.home);
  // Read without the folder lock, so the answer is a snapshot that another process may outdate at
  // once. The size limit is the one changes use, so a file too large to edit is an error here as
  // well.
  auto text = textOf(GuardedFile::read(path, kMaxBytes), path);
  if (!text) return tl::unexpected(text.error());
  return *text && AgentHooks::isInstalled(agent, **text);
}

}  // namespace vesk::AgentHookFiles
