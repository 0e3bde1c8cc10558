/*
 * Turns a system error into a sentence: a full disk or used-up quota names the folder, other codes
 * keep the error's own description.
 */
#include "VeskCore/plugins/plugin_write_failure.h"

#include <cerrno>

#include "VeskCore/core/visible_text.h"

namespace vesk::PluginWriteFailure {

std::string sentence(const SystemError& error, const std::filesystem::path& folder) {
  if (error.code == ENOSPC) return "the disk holding " + VisibleText::marked(folder.string()) + " is full";
  if (error.code == EDQUOT) return "the disk quota for " + VisibleText::marked(folder.string()) + " is used up";
  return error.description();
}

}  // namespace vesk::PluginWriteFailure
