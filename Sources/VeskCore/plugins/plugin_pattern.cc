#include "VeskCore/plugins/plugin_pattern.h"

#include <string>
#include <vector>

#include "VeskCore/core/unicode.h"
#include "VeskCore/languages/language_catalog.h"

namespace vesk::PluginPattern {

bool wildcard(std::string_view pattern, std::string_view text) {
  // rows[p % 4][t]: whether pattern[p..] matches text[t..]. Row p needs rows
  // p + 1 to p + 3 only, so four rows are kept, filled from the pattern's end.
  const std::size_t m = pattern.size();
  const std::size_t n = text.size();
  std::vector<std::vector<char>> rows(4, std::vector<char>(n + 1, 0));
  auto row = [&](std::size_t p) -> std::vector<char>& { return rows[p % 4]; };

  std::vector<char>& last = row(m);
  std::fill(last.begin(), last.end(), 0);
  last[n] = 1;
  for (std::size_t p = m; p-- > 0;) {
    std::vector<char>& here = row(p);
    const std::vector<char>& next = row(p + 1);
    const char c = pattern[p];
    if (c != '*') {
      here[n] = 0;
      for (std::size_t t = 0; t < n; ++t) {
        const bool same = c == '?' ? text[t] != '/' : text[t] == c;
        here[t] = same && next[t + 1];
      }
    } else if (p + 1 < m && pattern[p + 1] == '*') {
      // "**": the rest from here or any later byte, slashes included; with
      // "**/" the part after the slash may also start right here.
      const std::vector<char>& after = row(p + 2);
      const bool slash = p + 2 < m && pattern[p + 2] == '/';
      char later = 0;
      for (std::size_t t = n + 1; t-- > 0;) {
        later = later || after[t];
        here[t] = later || (slash && row(p + 3)[t]);
      }
    } else {
      // "*": the rest from here or after a run of bytes without "/".
      here[n] = next[n];
      for (std::size_t t = n; t-- > 0;) here[t] = next[t] || (text[t] != '/' && here[t + 1]);
    }
  }
  return row(0)[0] != 0;
}

bool matches(std::string_view pattern, std::string_view path) {
  std::string lowered = unicode::lowercased(pattern);
  if (pattern.find('/') != std::string_view::npos) {
    if (!lowered.starts_with("**/") && !lowered.starts_with("/")) lowered.insert(0, "**/");
    return wildcard(lowered, unicode::lowercased(path));
  }
  return wildcard(lowered, unicode::lowercased(LanguageCatalog::lastPathComponent(path)));
}

}  // namespace vesk::PluginPattern
