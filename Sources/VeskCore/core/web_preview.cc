/*
 * Holds three independent sets of rules for previews. SignInWall compares the asked address with
 * the answered one and the status, using WebAddress and lower-cased hosts. ByteRangeRequest::parse
 * turns a header into a half-open byte range, and LocalPageChanges::affect matches changed paths
 * against the page and its loaded files by text alone, without touching the disk.
 */
#include "VeskCore/core/web_preview.h"
#include "VeskCore/core/unicode.h"

#include <array>
#include <charconv>

#include "VeskCore/core/web_address.h"

namespace vesk {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The closing dot makes each a whole first label: "login.example.com" matches,
// "login-help.example.com" doesn't.
constexpr std::array<std::string_view, 6> kSignInLabels = {"login.", "signin.", "accounts.", "auth.", "sso.", "id."};
constexpr std::array<std::string_view, 10> kSignInPaths = {
    "/login", "/signin", "/sign_in", "/sign-in", "/users/sign_in", "/session/new", "/sso", "/auth/login",
    "/account/login", "/accounts/login"};
constexpr std::array<std::string_view, 3> kCodeHosts = {"github.com", "gitlab.com", "bitbucket.org"};

std::string lowerHost(std::string_view url) {
  auto address = WebAddress::parse(url);
  return address ? unicode::lowercased(address->host) : std::string();
}

std::string_view trimmedBlanks(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A whole decimal number with an optional sign, within 64 bits; else nothing.
std::optional<std::int64_t> integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // With the sign already removed, this refuses a second one, as in "+-5".
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // The end check refuses trailing text such as "12x".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // INT64_MIN has no positive counterpart in 64 bits, so its magnitude can't be cast and negated
    // like the others.
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

namespace SignInWall {

bool isLocal(std::string_view host) {
  // WebAddress::parse drops IPv6 brackets; the bracketed form is for hosts that come from
  // elsewhere.
  return host == "localhost" || endsWith(host, ".localhost") || endsWith(host, ".local") || host == "::1" ||
         host == "[::1]" || startsWith(host, "127.") || startsWith(host, "10.") || startsWith(host, "192.168.");
}

bool isSignIn(std::string_view url) {
  auto address = WebAddress::parse(url);
  std::string host = address ? unicode::lowercased(address->host) : std::string();
  std::string path = address ? unicode::lowercased(address->path) : std::string();
  for (auto label : kSignInLabels) {
    if (startsWith(host, label)) return true;
  }
  for (auto signIn : kSignInPaths) {
    // The added "/" keeps to whole path pieces: "/login/step" matches, "/loginhelp" doesn't.
    if (path == signIn || startsWith(path, std::string(signIn) + "/")) return true;
  }
  return false;
}

bool stands(std::string_view asked, std::string_view answered, int status) {
  std::string host = lowerHost(asked);
  if (host.empty() || isLocal(host)) return false;
  if (status == 401) return true;
  // Code hosts answer 404 for a private repository when the visitor isn't signed in.
  if (status == 404) {
    for (auto code : kCodeHosts) {
      // The dot admits subdomains but not a name such as "notgithub.com".
      if (host == code || endsWith(host, "." + std::string(code))) return true;
    }
  }
  // A sign-in page that was asked for directly is no wall.
  return isSignIn(answered) && !isSignIn(asked);
}

}  // namespace SignInWall

// For a length of 1000, "bytes=0-499" gives 0 to 500, "bytes=500-" gives 500 to 1000, "bytes=-200"
// gives 800 to 1000, and "bytes=1000-" is unsatisfiable.
ByteRangeRequest ByteRangeRequest::parse(std::optional<std::string_view> header, std::int64_t length) {
  if (!header) return whole();
  std::string_view text = trimmedBlanks(*header);
  if (unicode::lowercased(text.substr(0, 6)) != "bytes=") return whole();
  text = trimmedBlanks(text.substr(6));
  if (text.find(',') != std::string_view::npos) return whole();
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return whole();
  std::string_view startText = trimmedBlanks(text.substr(0, dash));
  std::string_view endText = trimmedBlanks(text.substr(dash + 1));

  if (!startText.empty()) {
    auto start = integer(startText);
    if (!start || *start < 0) return whole();
    if (*start >= length) return unsatisfiable();
    if (endText.empty()) return partial(*start, length);
    auto end = integer(endText);
    // In "5--3" the end reads as -3, which is below the start, so the header is ignored.
    if (!end || *end < *start) return whole();
    // end + 1 could pass the 64-bit range; the length bounds it first.
    return partial(*start, *end >= length ? length : *end + 1);
  }
  if (endText.empty()) return whole();
  auto count = integer(endText);
  if (!count || *count < 0) return whole();
  if (*count == 0 || length <= 0) return unsatisfiable();
  // A suffix longer than the resource means all of it, and the lower bound never goes below 0.
  return partial(*count >= length ? 0 : length - *count, length);
}

namespace LocalPageChanges {

bool affect(const std::string& page, const std::string& folder, const std::set<std::string>& loaded,
            const std::vector<std::string>& changed, const std::set<std::string>& excluded) {
  if (changed.empty()) return true;
  // The closing "/" keeps "/site2/a" from counting as inside "/site".
  std::string inside = endsWith(folder, "/") ? folder : folder + "/";
  for (const auto& change : changed) {
    if (change == folder) return true;
    std::string asFolder = endsWith(change, "/") ? change : change + "/";
    // The change is the served folder or one above it.
    if (startsWith(inside, asFolder)) return true;
    if (!startsWith(change, inside)) continue;
    // Comes before the excluded names, so a loaded file counts even within an ignored folder.
    if (change == page || loaded.count(change)) return true;
    std::string_view relative = std::string_view(change).substr(inside.size());
    bool ignored = false;
    std::size_t start = 0;
    // Each piece is compared whole, the change's own name included: with "build" excluded,
    // "build/a.js" is ignored and "builder/a.js" isn't. After the last piece start is size + 1,
    // which ends the loop.
    while (start <= relative.size() && !ignored) {
      auto slash = relative.find('/', start);
      if (slash == std::string_view::npos) slash = relative.size();
      std::string piece(relative.substr(start, slash - start));
      if (!piece.empty() && excluded.count(piece)) ignored = true;
      start = slash + 1;
    }
    if (ignored) continue;
    // A folder named with or without its trailing "/" holds the same things.
    const std::string& holder = asFolder;
    // The change may itself be a folder: "/site/css" counts when "/site/css/a.css" was loaded.
    if (startsWith(page, holder)) return true;
    for (const auto& path : loaded) {
      if (startsWith(path, holder)) return true;
    }
  }
  return false;
}

}  // namespace LocalPageChanges
}  // namespace vesk
