/*
 * Runs one search command per folder on the server and turns its output into local results. Both
 * run and filesMentioning map a local folder to its server path, build the command with script and
 * wait for it; run reads the hits through parse, while filesMentioning splits the bare names
 * itself. Names come back relative to the searched folder, pass relativeName and are joined to the
 * local folder, so results carry local paths. No state is kept between calls.
 */
#include "VeskCore/remote/server_search.h"

#include <unicode/uchar.h>

#include <charconv>

#include "VeskCore/core/shell_quote.h"
#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/utf8_text.h"

namespace vesk::RemoteSearch {

namespace {

// Works on code points, not bytes, so a capital such as "É" also makes the search match case.
bool hasUppercase(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    char32_t c = TextRules::decodeAt(text, i, length);
    if (u_isupper(static_cast<UChar32>(c))) return true;
    i += length;
  }
  return false;
}

// A file name as the server printed it, relative to the searched folder;
// nothing for one that would leave the folder.
std::optional<std::string> relativeName(std::string_view bytes) {
  std::string name = utf8::repaired(bytes);
  // grep, told to search ".", prints "./src/a.c" where git grep prints "src/a.c"; both end up in
  // the second form.
  if (name.starts_with("./")) name.erase(0, 2);
  if (name.empty() || RemotePathMap::climbs(name)) return std::nullopt;
  return name;
}

std::string joined(std::string_view root, std::string_view name) {
  std::string out(root);
  if (!out.ends_with("/")) out += "/";
  out += name;
  return out;
}

// Pieces of the text between separators, empty ones dropped.
std::vector<std::string_view> pieces(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find_first_of(separators, at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

std::string script(std::string_view folder, std::string_view query, bool caseSensitive,
                   const std::vector<std::string>& excludes, bool listOnly, bool wholeWord) {
  std::string options;
  if (!caseSensitive) options += " -i";
  if (wholeWord) options += " -w";
  options += listOnly ? " -l" : " -n";
  const std::string quotedQuery = ShellQuote::quote(query);
  std::string skipped;
  for (const auto& name : excludes) {
    if (name.find_first_of("/*") != std::string::npos) continue;
    skipped += " --exclude-dir=" + ShellQuote::quote(name);
  }
  // The -e keeps a query that starts with a dash from being read as an option, and LC_ALL=C has
  // both greps compare bytes. The pipeline's status is that of head, so a grep that finds nothing,
  // which exits with 1, doesn't make the command look failed. The excludes reach only the plain
  // grep branch.
  return "cd " + ShellQuote::quote(folder) +
         " || exit 0\n"
         "if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then\n"
         "  LC_ALL=C git grep -z -I --untracked --no-color -F" + options + " -e " + quotedQuery +
         " -- . 2>/dev/null\n"
         "else\n"
         "  LC_ALL=C grep -r -I -F --null" + options + skipped + " -e " + quotedQuery +
         " . 2>/dev/null\n"
         "fi | head -c 8000000";
}

std::vector<ContentMatch> parse(std::string_view output, std::string_view root, std::string_view query) {
  std::vector<ContentMatch> out;
  // The size cap may cut the last line anywhere; it is kept only if its name, its number and the
  // query are still whole.
  for (auto line : pieces(output, "\n")) {
    std::size_t nul = line.find('\0');
    if (nul == std::string_view::npos) continue;
    auto name = relativeName(line.substr(0, nul));
    if (!name) continue;
    std::string_view rest = line.substr(nul + 1);
    // git grep ends the number with a NUL, grep with a ":".
    std::size_t separator = rest.find_first_of(std::string_view(":\0", 2));
    if (separator == std::string_view::npos || separator == 0) continue;
    std::int64_t number = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + separator, number);
    // from_chars accepts a minus sign and stops at the first non-digit, so both are checked:
    // "12x:" and "-3:" drop the line.
    if (error != std::errc() || end != rest.data() + separator || rest.front() == '-') continue;
    const std::string path = joined(root, *name);
    auto found = ContentSearch::matches(rest.substr(separator + 1), path, query, 1);
    if (found.empty()) continue;
    // The search saw a single line of text, so the number it gave is replaced by the server's.
    found.front().line = number;
    out.push_back(std::move(found.front()));
  }
  return out;
}

void run(RemoteServer& connection, const std::vector<std::string>& folders, std::string_view query,
         const std::vector<std::string>& excludes, const ContentSearch::Cancellation& cancellation,
         const ContentSearch::Found& found, const Options& options) {
  // Nothing to look for; a NUL could not reach the server's grep whole.
  if (query.empty() || query.find('\0') != std::string_view::npos) return;
  const bool caseSensitive = hasUppercase(query);
  for (const auto& folder : folders) {
    if (cancellation.isCancelled()) return;
    auto serverFolder = connection.map().remote(folder);
    if (!serverFolder) continue;
    auto result = connection.run(script(*serverFolder, query, caseSensitive, excludes, false, false), std::nullopt,
                                 options.searchTimeout);
    // A cancel during the command drops its result, so `found` isn't called for it.
    if (cancellation.isCancelled()) return;
    if (!result) continue;
    auto matches = parse(result->output, folder, query);
    if (matches.size() > options.matchesPerFolder) matches.resize(options.matchesPerFolder);
    if (!matches.empty() && found) found(std::move(matches));
  }
}

std::vector<std::string> filesMentioning(std::string_view word, RemoteServer& connection,
                                         const std::vector<std::string>& folders,
                                         const std::vector<std::string>& excludes, std::size_t limit,
                                         const Options& options) {
  std::vector<std::string> out;
  if (word.empty() || word.find('\0') != std::string_view::npos) return out;
  for (const auto& folder : folders) {
    // A limit of 0 ends here before a command is sent.
    if (out.size() >= limit) break;
    auto serverFolder = connection.map().remote(folder);
    if (!serverFolder) continue;
    auto result = connection.run(script(*serverFolder, word, true, excludes, true, true), std::nullopt,
                                 options.mentionsTimeout);
    if (!result) continue;
    // The length is spelled out because the leading NUL would otherwise end the separator text at
    // once.
    for (auto piece : pieces(result->output, std::string_view("\0\n", 2))) {
      auto name = relativeName(piece);
      if (!name) continue;
      out.push_back(joined(folder, *name));
      if (out.size() >= limit) break;
    }
  }
  return out;
}

}  // namespace vesk::RemoteSearch
