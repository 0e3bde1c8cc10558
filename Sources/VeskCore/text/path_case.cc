/*
 * Rebuilds a path from left to right below a folder, asking a lookup for the stored name of each
 * prefix as corrected so far. The shorter overloads supply diskName as that lookup, and "/" when
 * no folder is given. Once a lookup finds nothing, no later component is looked up.
 */
#include "VeskCore/text/path_case.h"

#include <vector>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace vesk::PathCase {

namespace {

bool equalIgnoringCase(const std::string& a, const std::string& b) {
  icu::UnicodeString x = icu::UnicodeString::fromUTF8(a);
  icu::UnicodeString y = icu::UnicodeString::fromUTF8(b);
  return x.caseCompare(y, U_FOLD_CASE_DEFAULT) == 0;
}

}  // namespace

std::string onDisk(std::string_view path, std::string_view folder, const NameLookup& lookup) {
  std::string root(folder);
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  // The closing slash keeps "/a/bc" from counting as below "/a/b".
  const std::string prefix = root == "/" ? "/" : root + "/";
  if (path.substr(0, prefix.size()) != prefix) return std::string(path);

  std::vector<std::string_view> components;
  std::string_view rest = path.substr(prefix.size());
  for (;;) {
    std::size_t slash = rest.find('/');
    components.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }

  std::string result = root;
  bool exact = true;
  for (std::string_view component : components) {
    std::string next = result == "/" ? result : result + "/";
    std::string written(component);
    // Empty components, which come from a doubled or trailing slash, need no lookup; neither do
    // "." and "..".
    if (exact && !written.empty() && written != "." && written != "..") {
      auto stored = lookup(next + written);
      if (!stored) {
        exact = false;
      } else if (*stored != written && equalIgnoringCase(*stored, written)) {
        // A stored name that differs in more than case is not taken over.
        written = *stored;
      }
    }
    result = next + written;
  }
  return result;
}

std::string onDisk(std::string_view path, std::string_view folder) { return onDisk(path, folder, diskName); }

std::string onDisk(std::string_view path) { return onDisk(path, "/", diskName); }

}  // namespace vesk::PathCase
