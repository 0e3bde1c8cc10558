// The hosts of a person's SSH configuration, its Include files followed
// within bounds, and the known-hosts file's servers.
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "VeskCore/core/l10n.h"
#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/core/vesk_paths.h"
#include "VeskCore/remote/ssh_config_file.h"

namespace vesk::SSHConfigFile {

namespace {

// A known-hosts file larger than this is read only this far: any server in it will do.
constexpr std::size_t kKnownHostsBytes = 16 * 1048576;

std::optional<std::string> readOpened(const UniqueFd& fd, std::size_t limit);

// At most `limit` bytes of a regular file, as UTF-8 with invalid bytes
// repaired; nothing for anything else (a pipe or a device would never end).
std::optional<std::string> readText(const std::string& path, std::size_t limit, bool prefix) {
  // O_NONBLOCK keeps the open itself from waiting on a pipe with no writer, and O_NOCTTY keeps a
  // terminal device from becoming ours. The type is then checked with fstat on the descriptor, so
  // the check and the read concern the same opened file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat status;
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // Without `prefix` an oversized file gives nothing at all; with it the first `limit` bytes are
  // returned.
  if (!prefix && static_cast<std::uintmax_t>(status.st_size) > limit) return std::nullopt;
  return readOpened(fd, limit);
}

// Up to `limit` bytes of an open regular file, repaired as above.
std::optional<std::string> readOpened(const UniqueFd& fd, std::size_t limit) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < limit) {
    // Asking for no more than what is left of the limit keeps `bytes` from ever passing it, even
    // when the limit is not a multiple of the buffer.
    ssize_t count = ::read(fd.get(), buffer, std::min(sizeof buffer, limit - bytes.size()));
    if (count < 0 && errno == EINTR) continue;
    // A failed read drops what was already gathered, so callers never take a broken read for a
    // short file.
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  // Repaired only once joined: a character of several bytes may lie across two reads and would
  // look invalid in either half.
  return utf8::repaired(bytes);
}

// Lines without spaces and tabs at their ends, empty ones and comments skipped.
std::vector<std::string_view> meaningfulLines(std::string_view text) {
  std::vector<std::string_view> out;
  for (auto line : TextRules::lines(text)) {
    // Trimmed before the "#" test, so an indented comment is skipped too. A "#" later in a line
    // stays part of it.
    line = TextRules::trimmedBlanks(line);
    if (line.empty() || line.starts_with("#")) continue;
    out.push_back(line);
  }
  return out;
}

// Runs of spaces and tabs count as one separator, so no field is empty. The fields are views into
// `text`, which must outlive them.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t start = text.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    at = end;
  }
  return out;
}

// The words of an argument list as ssh splits them: white space apart, a
// word in double quotes whole (its spaces kept, the quotes dropped).
std::vector<std::string_view> quotedFields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t start = text.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    if (text[start] == '"') {
      std::size_t close = text.find('"', start + 1);
      if (close == std::string_view::npos) break;  // ssh refuses an unclosed quote
      // `"my box" web` gives `my box` and `web`. An empty pair of quotes gives an empty word,
      // which listHosts later drops as an unusable alias.
      out.push_back(text.substr(start + 1, close - start - 1));
      at = close + 1;
      continue;
    }
    std::size_t end = text.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    at = end;
  }
  return out;
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  // The cast matters: tolower is undefined for a negative char, which bytes beyond ASCII can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Wildcards and negated names match hosts but do not name one, so neither parse nor hasServers
// counts them.
bool isPattern(std::string_view name) {
  return name.find_first_of("*?") != std::string_view::npos || name.starts_with("!");
}

std::string homeFolder() { return VeskPaths::homeDirectory().string(); }

// Files of one configuration read so far, by their real path.
struct Reading {
  // Held by reference: the limits must outlive the whole listing.
  const ReadLimits& limits;
  // Never emptied during a listing, so a file included twice gives its hosts only the first time.
  // Its size also serves as the count for the `files` limit.
  std::set<std::string> visited;
  // Files whose text is being parsed right now, one inside the other; already 1 while the first
  // file's Include lines are followed.
  std::size_t depth = 0;
  bool beyond = false;  // a limit left something unread
};

// Declared early because the calls form a ring: readFile gives parse a handler, the handler calls
// included, and that calls readFile for each path. The shared Reading is what bounds the
// recursion.
std::vector<Host> readFile(const std::string& path, Reading& reading);

std::vector<Host> included(const std::string& argument, Reading& reading) {
  std::vector<Host> out;
  if (reading.depth >= reading.limits.depth) {
    reading.beyond = true;
    return out;
  }
  // One path more than allowed is asked for, to tell a full list from a cut one: with a limit of
  // 256, 257 paths mean something was left out, and the extra one is dropped again.
  auto paths = expand(argument, reading.limits.matchesPerInclude + 1);
  if (paths.size() > reading.limits.matchesPerInclude) {
    reading.beyond = true;
    paths.pop_back();
  }
  for (const auto& path : paths) {
    // Checked before each file, since the files included by the previous one count as well.
    if (reading.visited.size() >= reading.limits.files) {
      reading.beyond = true;
      break;
    }
    auto more = readFile(path, reading);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

std::vector<Host> readFile(const std::string& path, Reading& reading) {
  // The same file under another spelling is the same file: loops end.
  std::error_code error;
  auto real = std::filesystem::canonical(path, error);
  // A path that does not resolve, such as a missing file, ends here as an empty configuration. The
  // insert comes before any parsing, so a file that includes itself finds its own path already
  // present.
  if (error || !reading.visited.insert(real.string()).second) return {};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat status;
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  auto text = readOpened(fd, reading.limits.fileBytes);
  if (!text) return {};
  if (static_cast<std::uintmax_t>(status.st_size) > reading.limits.fileBytes) {
    // The hosts of its first part, but not of a line cut short.
    reading.beyond = true;
    // A cut inside "Host web10" could otherwise list a host "web1". Text without any line break is
    // dropped entirely.
    std::size_t lastLine = text->find_last_of('\n');
    text->resize(lastLine == std::string::npos ? 0 : lastLine + 1);
  }
  ++reading.depth;
  auto found = parse(*text, [&](const std::string& argument) { return included(argument, reading); });
  --reading.depth;
  return found;
}

}  // namespace

std::optional<std::string> Host::detail() const {
  // A HostName equal to the alias tells nothing new, so it falls through to the user alone.
  if (hostName && *hostName != alias) return user ? *user + "@" + *hostName : *hostName;
  if (user) return L10n::display("as %@", {*user});
  return std::nullopt;
}

std::string defaultPath() {
  if (const char* value = std::getenv("VESK_SSH_CONFIG")) return value;
  return homeFolder() + "/.ssh/config";
}

std::string defaultKnownHostsPath() {
  if (const char* value = std::getenv("VESK_SSH_KNOWN_HOSTS")) return value;
  return homeFolder() + "/.ssh/known_hosts";
}

std::vector<Host> parse(std::string_view text, const IncludeHandler& including) {
  std::vector<Host> out;
  // Positions in `out` of the hosts the lines now apply to.
  std::vector<std::size_t> current;
  for (auto line : meaningfulLines(text)) {
    std::size_t start = line.find_first_not_of(" \t=");
    if (start == std::string_view::npos) continue;
    std::size_t split = line.find_first_of(" \t=", start);
    // A keyword with nothing after it sets nothing and is passed over.
    if (split == std::string_view::npos) continue;
    const std::string keyword = lowercase(line.substr(start, split - start));
    std::string_view value = line.substr(split + 1);
    // Takes "Keyword value", "Keyword=value" and "Keyword = value" alike: for `User = "bob"` the
    // blanks, the sign and the quotes all go, leaving `bob`.
    std::size_t first = value.find_first_not_of(" \t=\"");
    if (first == std::string_view::npos) continue;
    value = value.substr(first, value.find_last_not_of(" \t=\"") - first + 1);

    if (keyword == "host") {
      current.clear();
      // "Host", blanks or one "=", then the names.
      std::string_view names = line.substr(split);
      names.remove_prefix(std::min(names.size(), names.find_first_not_of(" \t")));
      if (names.starts_with("=")) names.remove_prefix(1);
      for (auto pattern : quotedFields(names)) {
        if (isPattern(pattern)) continue;
        // The position is noted just before the host is added, so it is that host's index.
        // Positions stay valid when `out` grows, where pointers would not.
        current.push_back(out.size());
        out.push_back(Host{std::string(pattern), std::nullopt, std::nullopt});
      }
    } else if (keyword == "match") {
      // Conditions are not evaluated: settings after a Match apply to no listed host until the
      // next Host line.
      current.clear();
    } else if (keyword == "hostname" || keyword == "user") {
      for (std::size_t at : current) {
        auto& field = keyword == "hostname" ? out[at].hostName : out[at].user;
        // The first value wins, so a second User line in the same block changes nothing.
        if (!field) field = std::string(value);
      }
    } else if (keyword == "include") {
      for (auto argument : fields(value)) {
        if (!including) continue;
        auto more = including(std::string(argument));
        out.insert(out.end(), more.begin(), more.end());
      }
      current.clear();
    }
  }
  return out;
}

std::vector<std::string> expand(const std::string& argument, std::size_t limit) {
  std::string pattern = argument;
  if (pattern == "~" || pattern.starts_with("~/")) pattern = homeFolder() + pattern.substr(1);
  if (!pattern.starts_with("/")) pattern = homeFolder() + "/.ssh/" + pattern;
  // Zeroed so that globfree may be called whatever glob returned.
  glob_t matched{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &matched) == 0) {
    for (std::size_t i = 0; i < matched.gl_pathc && out.size() < limit; ++i) out.emplace_back(matched.gl_pathv[i]);
  }
  ::globfree(&matched);
  return out;
}

HostList listHosts(const std::string& path, const ReadLimits& limits) {
  Reading reading{limits, {}, 0, false};
  HostList out;
  std::set<std::string> aliases;
  for (auto& host : readFile(path, reading)) {
    // Only what a connection would take: no option, nothing a shell reads.
    if (!isUsableDestination(host.alias) || !aliases.insert(host.alias).second) continue;
    // Reached only by a host that would have been listed, so trailing duplicates or unusable names
    // do not cause the note.
    if (out.hosts.size() >= limits.hosts) {
      reading.beyond = true;
      break;
    }
    out.hosts.push_back(std::move(host));
  }
  if (reading.beyond) out.limitNote = L10n::display("Your SSH configuration is larger than Vesk reads, so some of its hosts aren't listed.");
  return out;
}

std::vector<Host> hosts(const std::string& path, const ReadLimits& limits) { return listHosts(path, limits).hosts; }

const std::set<std::string>& codeHosts() {
  // Entries must be lower case, because hasServers lowers each name before comparing.
  static const std::set<std::string> names = {
      "github.com",        "gitlab.com",           "bitbucket.org",
      "codeberg.org",      "git.sr.ht",            "gitee.com",
      "ssh.github.com",    "altssh.gitlab.com",    "altssh.bitbucket.org",
      "ssh.dev.azure.com", "vs-ssh.visualstudio.com",
      "source.developers.google.com",
      "git.heroku.com",
      "huggingface.co",    "hf.co",
  };
  return names;
}

bool hasServers(std::string_view knownHosts) {
  for (auto line : meaningfulLines(knownHosts)) {
    auto parts = fields(line);
    // A line may open with a marker such as "@revoked", which stands before the names.
    if (!parts.empty() && parts.front().starts_with("@")) parts.erase(parts.begin());
    if (parts.empty()) continue;
    // A hashed name cannot be told apart from a server.
    if (parts.front().starts_with("|")) return true;

    bool codeHost = false;
    bool named = false;
    std::string_view names = parts.front();
    std::size_t at = 0;
    // The names of one entry are separated by commas. `at` ends one past the size, which stops the
    // loop after the last name.
    while (at <= names.size()) {
      std::size_t comma = names.find(',', at);
      if (comma == std::string_view::npos) comma = names.size();
      std::string_view name = names.substr(at, comma - at);
      at = comma + 1;
      if (name.starts_with("[") && name.find(']') != std::string_view::npos) {
        // An entry with a port is written "[box]:2222"; only "box" is compared.
        name = name.substr(1, name.find(']') - 1);
      }
      if (name.empty() || isPattern(name)) continue;
      const std::string lower = lowercase(name);
      for (const auto& host : codeHosts()) {
        // The added dot limits the match to real subdomains: "eu.github.com" matches,
        // "notgithub.com" does not.
        if (lower == host || lower.ends_with("." + host)) codeHost = true;
      }
      named = true;
    }
    // The names of a line share one key, so a single code host among them settles the whole line.
    // A line of patterns alone has `named` false and does not count.
    if (!codeHost && named) return true;
  }
  return false;
}

bool usesServers(const std::string& configPath, const std::string& knownHostsPath) {
  // The known-hosts file is opened only when the configuration lists no usable host.
  if (!hosts(configPath).empty()) return true;
  auto text = readText(knownHostsPath, kKnownHostsBytes, true);
  // A known-hosts file that cannot be read counts as one without servers.
  return text && hasServers(*text);
}

}  // namespace vesk::SSHConfigFile
