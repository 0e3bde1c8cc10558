// Installing an opened plugin into a plugins folder without ever leaving the
// name without a plugin: the new copy is staged beside it, swapped in with
// one step, and only then is the old copy thrown away.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "VeskCore/core/environment.h"
#include "VeskCore/core/file_copying.h"
#include "VeskCore/core/platform/replace_item.h"
#include "VeskCore/core/platform/trash.h"
#include "VeskCore/plugins/plugin_sentence.h"
#include "VeskCore/plugins/plugin_tools.h"
#include "VeskCore/plugins/plugin_tree.h"
#include "VeskCore/plugins/plugin_validator.h"

namespace vesk::PluginTools {

namespace {

namespace fs = std::filesystem;

PluginPackage::Failure couldNotInstall(const std::string& description) {
  return PluginPackage::Failure{PluginSentence::shown("Couldn't install it: %@", {description}), std::nullopt};
}

PluginPackage::Failure couldNotInstall(const SystemError& error) { return couldNotInstall(error.description()); }

bool somethingAt(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// The path with links resolved as far as it exists, then standardised.
std::string resolvedText(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  std::string text = (ec ? path.lexically_normal() : resolved).string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

tl::expected<std::string, PluginPackage::Failure> install(const PluginPackage::Opened& opened, const fs::path& into) {
  // The name becomes a path: only a plugin name may.
  if (!PluginValidator::isValidName(opened.name)) {
    return tl::unexpected(couldNotInstall(opened.name + " isn't a plugin name."));
  }
  // Copied as it is, a link would install the link: only the folder itself was checked and hashed.
  if (!PluginTree::isOwnFolder(opened.folder)) {
    std::string shown = opened.folder.string();
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    shown = fs::path(shown).filename().string();
    return tl::unexpected(couldNotInstall(shown + " is a link, not a folder of its own."));
  }
  const fs::path destination = into / opened.name;
  if (resolvedText(opened.folder) == resolvedText(destination)) {
    return tl::unexpected(PluginPackage::Failure{PluginSentence::shown("%@ is already there.", {opened.name}), std::nullopt});
  }
  const bool replacing = somethingAt(destination);

  std::error_code ec;
  fs::create_directories(into, ec);
  if (ec) return tl::unexpected(couldNotInstall(SystemError{"mkdir", into.string(), ec.value()}));

  // What an earlier install left behind goes first.
  const fs::path incoming = into / (".incoming-" + opened.name);
  removeQuietly(incoming);
  if (auto copied = FileCopying::localFileManager().copyItem(opened.folder.string(), incoming.string()); !copied) {
    removeQuietly(incoming);
    return tl::unexpected(couldNotInstall(copied.error()));
  }
  // What the content hash doesn't cover and nothing of the plugin may name
  // doesn't come along: what is installed is what the hash says.
  removeQuietly(incoming / ".git");
  std::vector<fs::path> finderFiles;
  for (fs::recursive_directory_iterator it(incoming, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == ".DS_Store") {
      finderFiles.push_back(it->path());
      it.disable_recursion_pending();
    }
  }
  for (const fs::path& path : finderFiles) removeQuietly(path);
  if (ec) {
    removeQuietly(incoming);
    return tl::unexpected(couldNotInstall(SystemError{"opendir", incoming.string(), ec.value()}));
  }

  if (!replacing) {
    // Never over a plugin that appeared meanwhile.
    if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
      const SystemError error = lastSystemError("rename", destination.string());
      removeQuietly(incoming);
      return tl::unexpected(couldNotInstall(error));
    }
  } else {
    // The new copy takes the name and the old one takes the incoming place, in one step.
    if (int code = platform::exchangeItems(destination.string(), incoming.string()); code != 0) {
      removeQuietly(incoming);
      return tl::unexpected(couldNotInstall(SystemError{"rename", destination.string(), code}));
    }
    const fs::path old = incoming;
    if (environmentValue("VESK_HOME")) {
      // A development or test home: nothing of it belongs in the person's Trash.
      removeQuietly(old);
    } else if (auto trashed = platform::moveToTrash(old, destination); !trashed) {
      // The old copy comes back, and the new one goes.
      if (platform::exchangeItems(destination.string(), old.string()) == 0) removeQuietly(old);
      return tl::unexpected(couldNotInstall(trashed.error()));
    }
  }

  return std::string(replacing ? "Replaced" : "Installed") + " " + opened.name + " " + opened.version +
         ", and it's off. vesk plugin enable " + opened.name + " asks the person using Vesk.\n";
}

}  // namespace vesk::PluginTools
