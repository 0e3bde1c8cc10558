/*
 * Turns the address entries of a plugin panel into Content-Security-Policy sources and builds the
 * panel's whole policy from them. source takes an entry apart from left to right and refuses it at
 * the first part it can't accept; what passes is put together again from the checked parts instead
 * of being copied. contentPolicy runs each entry through source and adds the accepted ones to
 * three of its directives. The only shared state is the public suffix list, loaded at the first
 * wildcard and kept.
 */
#include "VeskCore/plugins/plugin_network.h"

#include <libpsl.h>

#include <algorithm>

namespace vesk::PluginNetwork {

namespace {

// ASCII only, whatever the locale says.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSchemeCharacter(char c) { return isLetter(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }
bool isHostCharacter(char c) { return isLetter(c) || isDigit(c) || c == '*' || c == '-' || c == '.'; }

// Changes A to Z and leaves other bytes alone, so the result doesn't depend on the locale.
std::string lowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether a wildcard over this name would take in names of unrelated owners.
bool isPublicSuffix(std::string_view host) {
  std::string name = lowercased(host);
  // A final dot only marks the name as absolute, so "com." is judged as "com".
  if (!name.empty() && name.back() == '.') name.pop_back();
  // An empty name or an empty label can't be judged, so it counts as a suffix and the wildcard is
  // refused.
  if (name.empty() || name.front() == '.' || name.find("..") != std::string::npos) return true;
  // Loaded once, by the first caller; initialization of a local static is thread-safe. It is kept
  // for the life of the process.
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* newest = psl_latest(nullptr);
    return newest ? newest : psl_builtin();
  }();
  if (!list) return true;  // without the list no wildcard can be judged safe
  // PSL_TYPE_ANY covers the private section of the list as well as the ICANN one, which is why
  // "github.io" counts just as "co.uk" does.
  return psl_is_public_suffix2(list, name.c_str(), PSL_TYPE_ANY) != 0;
}

}  // namespace

std::optional<PluginNetworkSource> source(std::string_view entry) {
  // The scheme: a letter, then letters, digits, "+", "-" and ".", up to ":".
  const std::size_t colon = entry.find(':');
  if (colon == 0 || colon == std::string_view::npos || !isLetter(entry[0])) return std::nullopt;
  if (!std::all_of(entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(colon), isSchemeCharacter)) return std::nullopt;
  const std::string scheme = lowercased(entry.substr(0, colon));
  if (scheme != "https" && scheme != "http" && scheme != "wss" && scheme != "ws") return std::nullopt;

  // A query or a fragment, even an empty one, is refused; so is a path beyond "/".
  std::string_view rest = entry.substr(colon + 1);
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  if (rest.substr(0, 2) != "//") return std::nullopt;  // no host
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && rest.substr(slash) != "/") return std::nullopt;

  // No user or password; the port, when there is one, in decimal.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  const std::size_t portColon = authority.find(':');
  const std::string_view host = authority.substr(0, portColon);
  std::optional<unsigned> port;
  if (portColon != std::string_view::npos) {
    const std::string_view digits = authority.substr(portColon + 1);
    if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), isDigit)) {
      return std::nullopt;
    }
    if (!digits.empty()) {
      unsigned value = 0;
      for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return std::nullopt;
      port = value;
    }
  }

  // The text is placed among spaces and semicolons in the policy. With only these characters in
  // the host, an entry stays one source and can't end its directive.
  if (host.empty() || !std::all_of(host.begin(), host.end(), isHostCharacter)) return std::nullopt;
  if (host.find('*') != std::string_view::npos) {
    if (host.substr(0, 2) != "*." || host.find('*', 2) != std::string_view::npos) return std::nullopt;
    if (isPublicSuffix(host.substr(2))) return std::nullopt;
  }

  PluginNetworkSource out;
  // The port is written from its number, so ":00443" comes out as ":443".
  out.text = scheme + "://" + std::string(host);
  if (port) out.text += ":" + std::to_string(*port);
  out.unencrypted = scheme == "http" || scheme == "ws";
  return out;
}

std::string contentPolicy(const std::vector<std::string>& allowing) {
  std::string extra;
  for (const std::string& entry : allowing) {
    if (auto allowed = source(entry)) extra += " " + allowed->text;
  }
  const std::string directives[] = {
      "default-src 'none'",
      "script-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: blob:" + extra,
      "font-src 'self' data:",
      "media-src 'self' blob:" + extra,
      "connect-src 'self'" + extra,
      "frame-src 'none'",
      "object-src 'none'",
      "worker-src 'none'",
      "base-uri 'none'",
      "form-action 'none'",
  };
  std::string out;
  for (const std::string& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

}  // namespace vesk::PluginNetwork
