/*
 * Normalises the person's rules and tests file names and web addresses against them. Both matching
 * functions tidy or split each rule as they go, so stored rules may be untidy; they return the
 * first that fits exactly as stored, so order decides between overlapping rules. Rules that cannot
 * be read are passed over. File rules compare the end of a name; browser rules compare the host
 * and then, if the rule has one, the path.
 */
#include "VeskCore/core/outside_rules.h"
#include "VeskCore/core/unicode.h"

#include "VeskCore/core/web_address.h"

namespace vesk {
namespace {

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The last component of a path, trailing slashes ignored.
std::string_view lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The root has no name, and the empty answer makes matching and kind return nothing.
  if (path == "/") return {};
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace AppRules {

std::optional<std::string> tidy(std::string_view rule) {
  std::string text = unicode::lowercased(trimmedOfWhiteSpace(rule));
  // Stars go first, then dots, so "*.TAR.GZ", ".tar.gz" and "tar.gz" all become ".tar.gz". A rule
  // of stars and dots alone ends up empty and is refused.
  std::size_t start = text.find_first_not_of('*');
  text = start == std::string::npos ? std::string() : text.substr(start);
  start = text.find_first_not_of('.');
  text = start == std::string::npos ? std::string() : text.substr(start);
  if (text.empty() || text.find_first_of("/* ") != std::string::npos) return std::nullopt;
  return "." + text;
}

std::optional<std::string> matching(std::string_view path, const std::vector<std::string>& rules) {
  std::string name = unicode::lowercased(lastComponent(path));
  if (name.empty()) return std::nullopt;
  for (const auto& rule : rules) {
    auto form = tidy(rule);
    // The dot in the tidy form keeps ".c" from fitting a file named "abc".
    if (form && endsWith(name, *form)) return rule;
  }
  return std::nullopt;
}

std::optional<std::string> kind(std::string_view path) {
  std::string_view name = lastComponent(path);
  auto dot = name.rfind('.');
  // A name that only begins with a dot (".profile") has no extension.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return "." + unicode::lowercased(name.substr(dot + 1));
}

}  // namespace AppRules

namespace BrowserRules {

std::optional<std::pair<std::string, std::string>> parts(std::string_view rule) {
  std::string text = unicode::lowercased(trimmedOfWhiteSpace(rule));
  std::string_view view = text;
  if (startsWith(view, "https://")) view.remove_prefix(8);
  if (startsWith(view, "http://")) view.remove_prefix(7);
  if (endsWith(view, "*")) view.remove_suffix(1);
  while (!view.empty() && view.back() == '/') view.remove_suffix(1);
  if (view.empty()) return std::nullopt;
  auto slash = view.find('/');
  std::string_view host = view.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : view.substr(slash + 1);
  if (startsWith(host, "www.")) host.remove_prefix(4);
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  if (host.empty() || host == "*.") return std::nullopt;
  return std::make_pair(std::string(host), std::string(path));
}

std::optional<std::string> tidy(std::string_view rule) {
  auto found = parts(rule);
  if (!found) return std::nullopt;
  if (found->second.empty()) return found->first;
  return found->first + "/" + found->second;
}

std::optional<std::string> matching(std::string_view url, const std::vector<std::string>& rules) {
  auto address = WebAddress::parse(url);
  if (!address) return std::nullopt;
  std::string scheme = unicode::lowercased(address->scheme);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string host = unicode::lowercased(address->host);
  if (host.empty()) return std::nullopt;
  std::string path = unicode::lowercased(address->path.empty() ? "/" : address->path);
  for (const auto& rule : rules) {
    auto found = parts(rule);
    if (!found) continue;
    std::string_view ruleHost = found->first;
    if (startsWith(ruleHost, "*.")) ruleHost.remove_prefix(2);
    // The host itself and its subdomains pass, with or without "*." in the rule. The added dot
    // lets "example.com" cover "docs.example.com" but not "notexample.com".
    bool hostPasses = host == ruleHost || endsWith(host, "." + std::string(ruleHost));
    if (!hostPasses) continue;
    if (!found->second.empty()) {
      std::string prefix = "/" + found->second;
      // The path has to match in whole components: "docs" covers "/docs" and "/docs/a" but not
      // "/docsearch".
      if (path != prefix && !startsWith(path, prefix + "/")) continue;
    }
    return rule;
  }
  return std::nullopt;
}

std::optional<std::string> site(std::string_view url) {
  auto address = WebAddress::parse(url);
  if (!address) return std::nullopt;
  std::string scheme = unicode::lowercased(address->scheme);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string host = unicode::lowercased(address->host);
  if (host.empty()) return std::nullopt;
  if (startsWith(host, "www.")) host.erase(0, 4);
  return host;
}

}  // namespace BrowserRules
}  // namespace vesk
