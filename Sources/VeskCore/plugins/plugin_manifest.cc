/*
 * Locates and reads a plugin's manifest file, and works out a few answers from manifest values
 * already decoded. Loading builds the path, opens it, checks the open descriptor rather than the
 * path, reads up to the size limit and hands the bytes to the decoder; each failure on the way
 * becomes an error with a call name, the path and an errno code. The other functions touch no
 * file: they derive an input's kind, a command's actions, and a list of choices from a provider's
 * JSON answer, where unusable elements are dropped instead of reported.
 */
#include "VeskCore/plugins/plugin_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "VeskCore/core/unique_fd.h"
#include "VeskCore/plugins/plugin_template.h"

namespace vesk {

namespace {

// `code` is an errno value: the one a failed call left, or one load picks itself when it refuses a
// file that opened without trouble.
PluginManifestError unreadable(std::string call, const std::filesystem::path& path, int code) {
  PluginManifestError error;
  error.kind = PluginManifestError::Kind::unreadable;
  error.system = SystemError{std::move(call), path.string(), code};
  return error;
}

}  // namespace

PluginManifest PluginManifest::make(std::string name, std::string version, std::int64_t apiVersion) {
  PluginManifest manifest;
  manifest.name = std::move(name);
  manifest.version = std::move(version);
  manifest.apiVersion = apiVersion;
  return manifest;
}

std::filesystem::path PluginManifest::url(const std::filesystem::path& pluginFolder) {
  return pluginFolder / folderName / fileName;
}

tl::expected<PluginManifest, PluginManifestError> PluginManifest::load(const std::filesystem::path& pluginFolder) {
  const std::filesystem::path path = url(pluginFolder);
  // Not blocking, so that a pipe put in the file's place cannot stall the reader.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return tl::unexpected(unreadable("open", path, errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return tl::unexpected(unreadable("fstat", path, errno));
  // Opening a directory read-only succeeds, so it is caught here, under the code a read of it
  // would give.
  if (S_ISDIR(status.st_mode)) return tl::unexpected(unreadable("read", path, EISDIR));
  if (!S_ISREG(status.st_mode)) return tl::unexpected(unreadable("read", path, EINVAL));
  // The limit is inclusive: a file of exactly 4194304 bytes (4 << 20) is still read.
  if (static_cast<std::uint64_t>(status.st_size) > maxFileSize) return tl::unexpected(unreadable("read", path, EFBIG));
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal cut the read short before any byte arrived, so it is tried again.
      if (errno == EINTR) continue;
      return tl::unexpected(unreadable("read", path, errno));
    }
    if (n == 0) break;
    // The file may have grown since it was measured.
    if (bytes.size() + static_cast<std::size_t>(n) > maxFileSize) return tl::unexpected(unreadable("read", path, EFBIG));
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return decode(bytes);
}

PluginManifest::Input::Kind PluginManifest::Input::kind() const {
  // A stated type wins even when options are present. Without one, presence alone counts, so an
  // empty options list still makes a choice.
  if (type) return *type;
  return options || optionsFrom ? Kind::choice : Kind::text;
}

std::vector<std::string> PluginManifest::Command::actions() const {
  std::vector<std::string> out;
  if (exec) out.emplace_back("exec");
  if (terminal) out.emplace_back("terminal");
  if (panel) out.emplace_back("panel");
  if (ask) out.emplace_back("ask");
  if (process) out.emplace_back("process");
  return out;
}

std::vector<PluginManifest::Choice> PluginManifest::Choice::list(const JSONValue& answer, std::size_t limit) {
  const JSONValue::Array* elements = nullptr;
  const JSONValue* items = answer["items"];
  const JSONValue* options = answer["options"];
  // An "items" that isn't an array doesn't end the search: "options" is tried next, then the
  // answer itself. `elements` points into `answer`, and stays null when none is an array.
  if (items && items->arrayValue()) {
    elements = items->arrayValue();
  } else if (options && options->arrayValue()) {
    elements = options->arrayValue();
  } else {
    elements = answer.arrayValue();
  }
  std::vector<Choice> out;
  if (!elements) return out;
  const auto text = [](const JSONValue& object, std::string_view key) -> std::optional<std::string> {
    const JSONValue* member = object[key];
    if (member && member->stringValue()) return *member->stringValue();
    return std::nullopt;
  };
  // The limit counts elements before they are judged: dropped ones use up places too.
  const std::size_t count = std::min(limit, elements->size());
  // With a limit of 3, ["a", 5, {"label": "b"}, "c"] gives "a" and "b": 5 is dropped and "c" is
  // never reached.
  for (std::size_t i = 0; i < count; ++i) {
    const JSONValue& element = (*elements)[i];
    if (const std::string* s = element.stringValue()) {
      out.push_back(Choice{*s, std::nullopt, std::nullopt, std::nullopt});
      continue;
    }
    if (element.kind() != JSONValue::Kind::object || element.objectValue().empty()) continue;
    Choice choice;
    if (const JSONValue* value = element["value"]) {
      choice.value = PluginTemplate::text(*value);
    } else if (auto label = text(element, "label")) {
      choice.value = *label;
    } else {
      // A title can't stand in for the value, so an object with only a "title" is dropped.
      continue;
    }
    choice.label = text(element, "label");
    // Also reached when "label" is there but isn't a string.
    if (!choice.label) choice.label = text(element, "title");
    choice.detail = text(element, "detail");
    choice.symbol = text(element, "symbol");
    out.push_back(std::move(choice));
  }
  return out;
}

}  // namespace vesk
