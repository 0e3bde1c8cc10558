/*
 * Answers whether a compiler is installed by testing two fixed places under one developer folder.
 * A folder given by the caller settles it alone; otherwise the pretend-missing switch is asked
 * first, then the selector's printed path is trimmed and searched.
 */
#include "VeskCore/copies/compiler_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include "VeskCore/copies/tool.h"
#include "VeskCore/core/developer_tools.h"

namespace vesk::CompilerTools {
namespace {

constexpr const char* kSelector = "/usr/bin/xcode-select";

std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n\v\f";
  auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The regular-file test is needed because X_OK also succeeds on a folder that may be searched.
bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// An empty folder searches from the system root, so callers reject an empty answer first.
bool compilerUnder(const std::string& folder) {
  // Appended as text, not as path components.
  return isExecutableFile(folder + "/usr/bin/" + compilerName) ||
         isExecutableFile(folder + "/Toolchains/XcodeDefault.xctoolchain/usr/bin/" + compilerName);
}

}  // namespace

bool areHere(const std::optional<std::string>& developerDirectory) {
  if (developerDirectory) return !developerDirectory->empty() && compilerUnder(*developerDirectory);
  if (DeveloperTools::pretendMissing()) return false;
  if (::access(kSelector, X_OK) != 0) return compilerUnder("");  // no selector: the system's own toolchain
  std::string folder = trimmed(Tool::run(kSelector, {"-p"}).output);
  return !folder.empty() && compilerUnder(folder);
}

}  // namespace vesk::CompilerTools
