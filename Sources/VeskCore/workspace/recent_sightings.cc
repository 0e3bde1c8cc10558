// Folders that coding agents worked in lately, read from their transcripts,
// and the whole gathering of sightings in canonical form.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/regex.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/core/value_hasher.h"
#include "VeskCore/git/git_runner.h"
#include "VeskCore/workspace/recent_places.h"
#include "VeskCore/workspace/folder_reading.h"

namespace vesk::RecentPlaces {

namespace {

using folder_reading::modificationTime;

// The pattern that finds a key's first path value: the key's string, a
// colon, and a JSON string that starts with a slash, written plain or
// escaped. The body is possessive, so a long value costs no backtracking.
std::string valuePattern(std::string_view key) {
  std::string pattern = "\"";
  for (char c : key) {
    if (std::string_view("\\^$.|?*+()[]{}#-").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  pattern += R"("\s*:\s*("(?:/|\\/)(?:[^"\\]|\\.)*+"))";
  return pattern;
}

// The compiled pattern for a key, kept per thread for the last key asked.
const icu::RegexPattern* compiledFor(std::string_view key) {
  struct Cache {
    std::string key;
    std::unique_ptr<icu::RegexPattern> pattern;
    bool built = false;
  };
  thread_local Cache cache;
  if (cache.built && cache.key == key) return cache.pattern.get();
  UErrorCode status = U_ZERO_ERROR;
  UParseError error;
  cache.pattern.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(valuePattern(key)), 0, error, status));
  if (U_FAILURE(status)) cache.pattern.reset();
  cache.key = std::string(key);
  cache.built = true;
  return cache.pattern.get();
}

// The buffer transcripts are read into, kept per thread.
std::string& transcriptBuffer() {
  thread_local std::string buffer;
  return buffer;
}

// The path a matched JSON string literal holds (its bytes as read, any
// ill-formed UTF-8 in it as U+FFFD); nothing for one that does not decode,
// is not absolute or holds a NUL.
std::optional<std::string> pathOf(std::string_view literal) {
  auto value = JSONValue::decode(utf8::repaired(literal));
  if (!value || value->stringValue() == nullptr) return std::nullopt;
  const std::string& path = *value->stringValue();
  if (!path.starts_with('/') || path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

// How many bytes at the end begin a UTF-8 character that is not complete
// yet (0 to 3). A piece boundary can cut one; read as ill-formed it would
// end a match that the rest of the character may still make.
std::size_t cutCharacter(std::string_view bytes) {
  for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
    const auto lead = static_cast<unsigned char>(bytes[bytes.size() - k]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    if (lead >= 0xE0 && lead <= 0xEF) length = 3;
    if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    if (length <= k) return 0;  // complete, or never a character
    if (k >= 2) {
      // The second byte must fit the lead, else no further byte mends it.
      const auto second = static_cast<unsigned char>(bytes[bytes.size() - k + 1]);
      unsigned char low = 0x80, high = 0xBF;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
      if (second < low || second > high) return 0;
    }
    return k;
  }
  return 0;
}

// The first value of the key in the file's first 512 KiB (see firstValue).
// The file is read a piece at a time and searched as it comes: a match
// begins where the key's quoted text does, and a try there that did not
// need the bytes beyond those read stands for the whole prefix, so most
// transcripts are settled by their first lines.
std::optional<std::string> firstValueIn(std::string_view key, int fd) {
  const icu::RegexPattern* pattern = compiledFor(key);
  if (pattern == nullptr) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(status));
  if (U_FAILURE(status) || !matcher) return std::nullopt;
  const std::string quoted = "\"" + std::string(key) + "\"";

  std::string& buffer = transcriptBuffer();
  buffer.resize(kTranscriptPrefix);
  std::size_t filled = 0, searched = 0;
  bool complete = false;
  std::size_t piece = 16 * 1024;
  while (!complete) {
    const std::size_t want = std::min(kTranscriptPrefix, filled + piece);
    piece *= 4;
    while (filled < want) {
      ssize_t n = ::read(fd, buffer.data() + filled, want - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // a read failure counts as no more bytes
        complete = true;
        break;
      }
      filled += static_cast<std::size_t>(n);
    }
    if (filled == kTranscriptPrefix) complete = true;

    // The bytes read so far as UTF-8 in place; ill-formed sequences read as
    // U+FFFD, but a character cut at the end of a piece waits for its rest.
    std::string_view bytes(buffer.data(), filled);
    if (!complete) bytes.remove_suffix(cutCharacter(bytes));
    status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, bytes.data(), static_cast<int64_t>(bytes.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::unique_ptr<UText, decltype(&utext_close)> closing(text, &utext_close);
    matcher->reset(text);
    while (true) {
      const std::size_t at = bytes.find(quoted, searched);
      if (at == std::string_view::npos) {
        // The key's text may be cut at the end of what was read.
        searched = std::max(searched, bytes.size() >= quoted.size() ? bytes.size() - quoted.size() + 1 : 0);
        break;
      }
      matcher->region(static_cast<int64_t>(at), static_cast<int64_t>(bytes.size()), status);
      const bool matched = matcher->lookingAt(status);
      if (U_FAILURE(status)) return std::nullopt;
      if (matcher->hitEnd() && !complete) {
        searched = at;  // undecided until more is read
        break;
      }
      if (matched) {
        // The value's own bytes, by the match's byte offsets.
        const int64_t from = matcher->start64(1, status), to = matcher->end64(1, status);
        if (U_FAILURE(status) || from < 0 || to < from || static_cast<std::size_t>(to) > bytes.size()) {
          return std::nullopt;
        }
        return pathOf(bytes.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
      }
      searched = at + 1;
    }
  }
  return std::nullopt;
}

// The first value of the key in the file `name` of an open folder.
std::optional<std::string> firstValueAt(std::string_view key, int folder, const char* name) {
  int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  auto found = firstValueIn(key, fd);
  ::close(fd);
  return found;
}

// One transcript of a project: its name, time and place in the listing.
struct Transcript {
  std::string name;
  RecentTime time;
};

// The sighting of one Claude Code project folder, if it names a folder.
std::optional<Sighting> claudeProject(const std::string& project) {
  DIR* dir = ::opendir(project.c_str());
  if (dir == nullptr) return std::nullopt;
  const int fd = ::dirfd(dir);
  std::vector<Transcript> transcripts;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (!name.ends_with(".jsonl")) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    transcripts.push_back({std::string(name), modificationTime(st)});
  }
  std::optional<Sighting> found;
  if (!transcripts.empty()) {
    // The newest few, newest first; equal times keep their listing order.
    std::size_t tried = std::min(kTranscriptsTried, transcripts.size());
    std::vector<std::size_t> order(transcripts.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(tried), order.end(),
                      [&](std::size_t a, std::size_t b) {
                        if (transcripts[a].time != transcripts[b].time) return transcripts[a].time > transcripts[b].time;
                        return a < b;
                      });
    for (std::size_t i = 0; i < tried; ++i) {
      if (auto path = firstValueAt("cwd", fd, transcripts[order[i]].name.c_str())) {
        found = Sighting{std::move(*path), transcripts[order.front()].time, false};
        break;
      }
    }
  }
  ::closedir(dir);
  return found;
}

// Start of the local calendar day holding `time`, and the next day's start.
std::optional<std::time_t> startOfDay(std::time_t time) {
  std::tm parts{};
  if (::localtime_r(&time, &parts) == nullptr) return std::nullopt;
  parts.tm_hour = 0;
  parts.tm_min = 0;
  parts.tm_sec = 0;
  parts.tm_isdst = -1;
  std::time_t start = std::mktime(&parts);
  if (start == static_cast<std::time_t>(-1)) return std::nullopt;
  return start;
}

std::optional<std::time_t> nextDay(std::time_t dayStart) {
  std::tm parts{};
  if (::localtime_r(&dayStart, &parts) == nullptr) return std::nullopt;
  parts.tm_mday += 1;
  parts.tm_hour = 0;
  parts.tm_min = 0;
  parts.tm_sec = 0;
  parts.tm_isdst = -1;
  std::time_t next = std::mktime(&parts);
  if (next == static_cast<std::time_t>(-1) || next <= dayStart) return std::nullopt;
  return next;
}

}  // namespace

std::size_t Sighting::hash() const {
  ValueHasher h;
  h.add(path);
  h.add(date.has_value());
  if (date) h.add(static_cast<std::int64_t>(date->time_since_epoch().count()));
  h.add(isCodeWorkspace);
  return h.value();
}

std::optional<RecentTime> modified(std::string_view path) {
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0) return std::nullopt;
  return modificationTime(st);
}

std::optional<std::string> firstValue(std::string_view key, std::string_view file) {
  return firstValueAt(key, AT_FDCWD, std::string(file).c_str());
}

std::vector<Sighting> claudeCode(std::string_view home) {
  std::vector<Sighting> found;
  const std::string projects = std::string(home) + "/.claude/projects";
  for (const std::string& name : folder_reading::names(projects)) {
    if (auto sighting = claudeProject(projects + "/" + name)) found.push_back(std::move(*sighting));
  }
  return found;
}

std::vector<Sighting> codex(std::string_view home, RecentTime since) {
  const std::string sessions = std::string(home) + "/.codex/sessions";
  std::map<std::string, RecentTime> latest;
  auto day = startOfDay(std::chrono::system_clock::to_time_t(since));
  while (day && *day <= std::time(nullptr)) {
    std::tm parts{};
    if (::localtime_r(&*day, &parts) == nullptr) break;
    const std::string folder =
        fmt::format("{}/{:04}/{:02}/{:02}", sessions, parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    for (const std::string& name : folder_reading::names(folder)) {
      if (!std::string_view(name).ends_with(".jsonl")) continue;
      const std::string file = folder + "/" + name;
      auto path = firstValue("cwd", file);
      if (!path) continue;
      auto time = modified(file);
      if (!time) continue;
      auto [at, added] = latest.emplace(std::move(*path), *time);
      if (!added && at->second < *time) at->second = *time;
    }
    day = nextDay(*day);
  }
  std::vector<Sighting> found;
  found.reserve(latest.size());
  for (auto& [path, time] : latest) found.push_back(Sighting{path, time, false});
  return found;
}

std::string canonical(std::string_view path) {
  const std::string resolved = Git::real(std::string(path));
  // Standardized: empty and "." components gone, ".." taken back, no trailing slash.
  std::vector<std::string_view> parts;
  std::string_view rest(resolved);
  const bool absolute = rest.starts_with('/');
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    if (part == ".." && absolute) continue;
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    if (absolute || !out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) out = absolute ? "/" : ".";
  constexpr std::string_view kPrivate = "/private/";
  if (out.starts_with(kPrivate)) {
    std::string without = out.substr(kPrivate.size() - 1);
    struct stat st {};
    if (::lstat(without.c_str(), &st) == 0) out = std::move(without);
  }
  return out;
}

std::vector<Sighting> sightings(std::string_view home, RecentTime now) {
  std::vector<Sighting> all = editors(home);
  for (auto& sighting : claudeCode(home)) all.push_back(std::move(sighting));
  const RecentTime since = now < kDistantPast + kCodexReach ? kDistantPast : now - kCodexReach;
  for (auto& sighting : codex(home, since)) all.push_back(std::move(sighting));
  for (Sighting& sighting : all) sighting.path = canonical(sighting.path);
  return all;
}

}  // namespace vesk::RecentPlaces
