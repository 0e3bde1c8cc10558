// Suggestions for a workspace's folders, the ports a start printed or
// listens on, and the title of a start's command.
#include <sys/stat.h>

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <set>

#include "VeskCore/core/natural_order.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/workspace/folder_reading.h"
#include "VeskCore/workspace/start_folders.h"

namespace vesk::StartFolders {

namespace {

// Subfolders that hold builds, dependencies or notes rather than projects.
constexpr std::string_view kSkippedFolders[] = {"node_modules", "build", "dist", "target", "out",  "vendor",
                                                "venv",         "env",   "docs", "tmp",    "logs", "__pycache__"};
// Caps how many names survive the name filter, before any of them is checked to be a directory, so
// plain files use up places too.
constexpr std::size_t kSubfoldersLooked = 60;

// A local web address with its port; the port must not run on into more digits.
constexpr const char* kAddress =
    R"(https?://(?:localhost|127\.0\.0\.1|0\.0\.0\.0|\[::1?\]|[\w.-]+\.localhost):(\d{2,5})(?!\d))";

// Compiles the pattern once, on the first call, and keeps it for the life of the process. The
// result is null when compiling failed, so callers have to check it; the static keeps ownership.
const icu::RegexPattern* addressPattern() {
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError error;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString(kAddress), UREGEX_CASE_INSENSITIVE, error, status));
    if (U_FAILURE(status)) compiled.reset();
    return compiled;
  }();
  return pattern.get();
}

// Decimal ASCII digits to a number; nothing for anything else.
std::optional<std::int64_t> asciiNumber(const std::string& digits) {
  // At most nine digits keeps the value under 1,000,000,000, so the sum below cannot overflow.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    // The pattern's \d also matches digits of other scripts, whose UTF-8 bytes are refused here.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

// Gathers the guesses folder by folder, a folder's own before those of its subfolders, then drops
// repeats by id. The order of the folders decides which of two equal guesses stays.
std::vector<StartGuess> suggestions(const std::vector<std::string>& folders, const Reader& read,
                                    const SubfolderLister& subfolders) {
  std::vector<StartGuess> all;
  for (const std::string& folder : folders) {
    for (StartGuess& guess : guesses(folder, read, true)) all.push_back(std::move(guess));
    // An empty function means no subfolders are looked at; calling it would throw.
    std::vector<std::string> below = subfolders ? subfolders(folder) : std::vector<std::string>{};
    NaturalOrder::stableSort(below, [](const std::string& path) -> const std::string& { return path; });
    for (const std::string& subfolder : below) {
      // A subfolder adds its first guess at most, while the folder itself adds all of its guesses.
      auto first = guesses(subfolder, read, false);
      if (!first.empty()) all.push_back(std::move(first.front()));
    }
  }
  std::set<std::string> seen;
  std::vector<StartGuess> unique;
  for (StartGuess& guess : all) {
    // The insert succeeds only for an id not met before, so the earliest guess wins and the order
    // is kept.
    if (seen.insert(guess.id()).second) unique.push_back(std::move(guess));
  }
  return unique;
}

std::vector<std::string> listSubfolders(const std::string& folder) {
  std::vector<std::string> names;
  for (std::string& name : folder_reading::names(folder)) {
    if (name.starts_with('.')) continue;
    // The skipped names are in lower case, so "Build" is left out just as "build" is.
    const std::string lower = unicode::lowercased(name);
    if (std::find(std::begin(kSkippedFolders), std::end(kSkippedFolders), lower) != std::end(kSkippedFolders)) continue;
    names.push_back(std::move(name));
  }
  if (names.size() > kSubfoldersLooked) names.resize(kSubfoldersLooked);
  std::vector<std::string> kept;
  const std::string base = folder.ends_with('/') ? folder : folder + "/";
  for (const std::string& name : names) {
    struct stat st {};
    const std::string path = base + name;
    // stat follows symbolic links, so a link to a directory is kept; a path that cannot be read is
    // dropped.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) kept.push_back(path);
  }
  return kept;
}

// Returns the ports in the order they were printed, repeats included; printedPort relies on that
// order to take the latest.
std::vector<std::int64_t> printedPorts(std::string_view text) {
  std::vector<std::int64_t> ports;
  const icu::RegexPattern* pattern = addressPattern();
  if (pattern == nullptr) return ports;
  UErrorCode status = U_ZERO_ERROR;
  // ICU's strings hold at most 2^31 - 1 units; output beyond that is not searched.
  const auto size = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX / 2));
  // The matcher refers to this string without copying it, so the string must outlive the matcher.
  const icu::UnicodeString subject = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), size));
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(subject, status));
  if (U_FAILURE(status) || !matcher) return ports;
  while (matcher->find(status) && U_SUCCESS(status)) {
    std::string digits;
    matcher->group(1, status).toUTF8String(digits);
    if (U_FAILURE(status)) break;
    auto port = asciiNumber(digits);
    // Two to five digits can still lie outside the port range: "99999" and "00" match the pattern
    // but are dropped here.
    if (port && *port >= 1 && *port <= 65535) ports.push_back(*port);
  }
  return ports;
}

std::optional<std::int64_t> printedPort(std::string_view text) {
  auto ports = printedPorts(text);
  if (ports.empty()) return std::nullopt;
  return ports.back();
}

// Prefers a port that was both printed and is listening, the smallest if there are several. With
// listening {5173, 3000}, printed {8080, 5173} gives 5173, and printed {8080} gives 3000, the
// smallest listening port. When nothing is listening, the last printed port is taken on trust.
std::optional<std::int64_t> pagePort(const std::vector<std::int64_t>& listening,
                                     const std::vector<std::int64_t>& printed) {
  if (listening.empty()) {
    if (printed.empty()) return std::nullopt;
    return printed.back();
  }
  std::optional<std::int64_t> best;
  for (std::int64_t port : printed) {
    if (std::find(listening.begin(), listening.end(), port) == listening.end()) continue;
    if (!best || port < *best) best = port;
  }
  if (best) return best;
  // The early return above leaves listening non-empty here, so there is an element to dereference.
  return *std::min_element(listening.begin(), listening.end());
}

std::optional<std::int64_t> pagePort(const std::vector<std::int64_t>& listening, std::optional<std::int64_t> printed) {
  std::vector<std::int64_t> list;
  if (printed) list.push_back(*printed);
  return pagePort(listening, list);
}

// Takes up to three words after the first "&&", leaving out words with "=". "PORT=3000 cd web &&
// npm run dev --host" becomes "npm run dev". The words are views into the command and are copied
// only when joined.
std::string title(std::string_view command) {
  // Words between runs of white space (any Unicode white space).
  std::vector<std::string_view> words;
  const auto* bytes = reinterpret_cast<const uint8_t*>(command.data());
  const auto length = static_cast<int32_t>(command.size());
  int32_t i = 0, start = -1;
  while (i < length) {
    int32_t at = i;
    UChar32 c;
    // Moves i past one whole character, so at still marks where it began. Malformed bytes give a
    // negative value and count as part of a word.
    U8_NEXT(bytes, i, length, c);
    bool blank = c >= 0 && u_isUWhiteSpace(c);
    if (blank && start >= 0) {
      words.push_back(command.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    } else if (!blank && start < 0) {
      start = at;
    }
  }
  // The last word has no white space after it to close it in the loop.
  if (start >= 0) words.push_back(command.substr(static_cast<std::size_t>(start)));

  // Removes settings such as "PORT=3000", but also flags such as "--port=3000".
  std::erase_if(words, [](std::string_view word) { return word.find('=') != std::string_view::npos; });
  // Only an "&&" standing as its own word counts. If it is the last word, nothing remains and the
  // title is empty.
  if (auto chain = std::find(words.begin(), words.end(), "&&"); chain != words.end()) words.erase(words.begin(), chain + 1);
  std::string out;
  for (std::size_t n = 0; n < words.size() && n < 3; ++n) {
    if (n) out += ' ';
    out += words[n];
  }
  return out;
}

}  // namespace vesk::StartFolders
