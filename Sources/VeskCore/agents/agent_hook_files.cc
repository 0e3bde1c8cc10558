#include "VeskCore/agents/agent_hook_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/l10n.h"
#include "VeskCore/core/lock_file.h"
#include "VeskCore/core/unique_fd.h"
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

// The file's text; nothing when no file is there.
tl::expected<std::optional<std::string>, Failure> readText(const std::filesystem::path& path) {
  // Non-blocking, so that a named pipe in the file's place cannot hold the caller.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return tl::unexpected(failed(Failure::Kind::unreadable, path, lastSystemError("open", path.string())));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return tl::unexpected(failed(Failure::Kind::unreadable, path, lastSystemError("fstat", path.string())));
  }
  if (!S_ISREG(status.st_mode)) return tl::unexpected(failed(Failure::Kind::notAFile, path));
  if (static_cast<std::size_t>(status.st_size) > kMaxBytes) {
    return tl::unexpected(failed(Failure::Kind::tooLarge, path));
  }
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(failed(Failure::Kind::unreadable, path, lastSystemError("read", path.string())));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The file may have grown since it was measured.
    if (text.size() > kMaxBytes) return tl::unexpected(failed(Failure::Kind::tooLarge, path));
  }
  if (!utf8::isValid(text)) return tl::unexpected(failed(Failure::Kind::notUTF8, path));
  return std::optional<std::string>(std::move(text));
}

// Makes the missing folders on the way to `folder` (mode 0700); on failure
// removes again the ones it made.
tl::expected<void, Failure> makeFolders(const std::filesystem::path& folder, const std::filesystem::path& file) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
    struct stat status {};
    if (::stat(at.c_str(), &status) == 0) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  std::vector<std::filesystem::path> made;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) {
      made.push_back(*it);
      continue;
    }
    if (errno == EEXIST) continue;
    SystemError error = lastSystemError("mkdir", it->string());
    for (auto back = made.rbegin(); back != made.rend(); ++back) ::rmdir(back->c_str());
    return tl::unexpected(failed(Failure::Kind::notWritten, file, std::move(error)));
  }
  return {};
}

// A file the person made read-only is theirs to keep as it is: replacing it
// (a new file renamed over it) would go round its mode.
tl::expected<void, Failure> mayChange(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {};  // a missing file is made anew
  if ((status.st_mode & S_IWUSR) == 0) {
    return tl::unexpected(failed(Failure::Kind::readOnly, path));
  }
  return {};
}

tl::expected<void, Failure> written(const std::string& text, const std::filesystem::path& path) {
  if (auto allowed = mayChange(path); !allowed) return allowed;
  auto result = DurableFile::write(text, path);
  if (!result) return tl::unexpected(failed(Failure::Kind::notWritten, path, result.error()));
  return {};
}

const AgentProfile* hookedProfile(const AgentIdentity& agent) {
  const AgentProfile* profile = AgentCatalog::profile(agent.rawValue);
  return profile && profile->hookInstall ? profile : nullptr;
}

// Changes of one agent file, from any process, take turns; each reads the
// file again under the lock, so none writes over another's change. The lock
// is the folder's: no file of ours stands among the agent's.
tl::expected<UniqueFd, Failure> locked(const std::filesystem::path& path) {
  auto lock = LockFile::heldFolder(path.parent_path(), std::chrono::milliseconds(kLockWaitMilliseconds));
  if (!lock) return tl::unexpected(failed(Failure::Kind::notWritten, path, lock.error()));
  return std::move(*lock);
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
      return L10n::display("%@ is larger than %@ MB, so Vesk left it alone.", {file, std::to_string(kMaxBytes >> 20)});
    case Kind::notEditable:
      if (hooks.kind == AgentHooks::Failure::Kind::unreadable) {
        return L10n::display("%@ isn't valid JSON (%@), so Vesk left it alone.", {file, hooks.description()});
      }
      return file + ": " + hooks.description();
    case Kind::notWritten:
      return L10n::display("Vesk couldn't change %@ (%@), so it is as it was.", {file, system.description()});
    case Kind::readOnly: return L10n::display("%@ is read-only, so Vesk left it alone.", {file});
  }
  return file;
}

tl::expected<Outcome, Failure> install(const AgentIdentity& agent, const Place& place) {
  std::filesystem::path path = AgentHooks::configURL(agent, place.environment, place.home);
  if (!hookedProfile(agent)) return Outcome{path, false};
  if (auto folders = makeFolders(path.parent_path(), path); !folders) return tl::unexpected(folders.error());
  auto lock = locked(path);
  if (!lock) return tl::unexpected(lock.error());
  auto text = readText(path);
  if (!text) return tl::unexpected(text.error());
  const std::string before = text->value_or("");
  auto after = AgentHooks::installing(agent, before);
  if (!after) return tl::unexpected(notEditable(path, after.error()));
  if (*text && *after == before) return Outcome{path, false};
  if (auto done = written(*after, path); !done) return tl::unexpected(done.error());
  return Outcome{path, true};
}

tl::expected<Outcome, Failure> remove(const AgentIdentity& agent, const Place& place) {
  std::filesystem::path path = AgentHooks::configURL(agent, place.environment, place.home);
  const AgentProfile* profile = hookedProfile(agent);
  if (!profile) return Outcome{path, false};
  // No folder: no file, and nothing to lock beside it.
  if (struct stat folder {}; ::stat(path.parent_path().c_str(), &folder) != 0) return Outcome{path, false};
  auto lock = locked(path);
  if (!lock) return tl::unexpected(lock.error());
  auto text = readText(path);
  if (!text) return tl::unexpected(text.error());
  if (!*text) return Outcome{path, false};
  auto after = AgentHooks::removing(agent, **text);
  if (!after) return tl::unexpected(notEditable(path, after.error()));
  if (profile->hookInstall->form == Form::ownFile && after->empty()) {
    if (auto allowed = mayChange(path); !allowed) return tl::unexpected(allowed.error());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return tl::unexpected(failed(Failure::Kind::notWritten, path, lastSystemError("unlink", path.string())));
    }
    return Outcome{path, true};
  }
  if (*after == **text) return Outcome{path, false};
  if (auto done = written(*after, path); !done) return tl::unexpected(done.error());
  return Outcome{path, true};
}

tl::expected<bool, Failure> isInstalled(const AgentIdentity& agent, const Place& place) {
  if (!hookedProfile(agent)) return false;
  std::filesystem::path path = AgentHooks::configURL(agent, place.environment, place.home);
  auto text = readText(path);
  if (!text) return tl::unexpected(text.error());
  return *text && AgentHooks::isInstalled(agent, **text);
}

}  // namespace vesk::AgentHookFiles
