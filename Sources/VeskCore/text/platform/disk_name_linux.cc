// Stored names on Linux: the item must exist (without following a final
// link); its stored name is the folder entry equal to the written name, else
// the entry equal to it but for letter case (case-insensitive folders).
#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "VeskCore/text/path_case.h"

namespace vesk::PathCase {

std::optional<std::string> diskName(const std::string& path) {
  struct stat info {};
  if (path.empty() || ::lstat(path.c_str(), &info) != 0) return std::nullopt;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::size_t slash = trimmed.rfind('/');
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
  if (name.empty() || name == "/" || name == "." || name == "..") return name;

  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(parent.c_str()), ::closedir);
  if (!folder) return name;
  icu::UnicodeString written = icu::UnicodeString::fromUTF8(name);
  std::optional<std::string> folded;
  while (dirent* entry = ::readdir(folder.get())) {
    std::string entryName = entry->d_name;
    if (entryName == name) return name;
    if (!folded && icu::UnicodeString::fromUTF8(entryName).caseCompare(written, U_FOLD_CASE_DEFAULT) == 0) {
      folded = entryName;
    }
  }
  return folded ? folded : std::optional<std::string>(name);
}

}  // namespace vesk::PathCase
