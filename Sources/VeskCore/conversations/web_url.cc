/*
 * Takes web addresses apart with libcurl's URL interface. Parsing fills the fields from one
 * handle, and replacing the path starts a new handle from the text the parser wrote back. User
 * information is found by searching the address as given, without libcurl, and redaction relies on
 * getting a view into that same text.
 */
#include "VeskCore/conversations/web_url.h"

#include <curl/curl.h>

#include <memory>

#include "VeskCore/core/text_rules.h"

namespace vesk {

namespace {

struct URLHandle {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// libcurl allocates the value; it is copied and released here. A part that is absent or cannot be
// given yields nothing.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

std::optional<WebURL> WebURL::parse(std::string_view text) {
  // An absolute address names its scheme; no guessing.
  if (text.find("://") == std::string_view::npos || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, URLHandle> url(curl_url());
  if (!url) return std::nullopt;
  // libcurl reads up to the first NUL; the test above has ruled out one that would cut the address
  // short.
  std::string copy(text);
  // The flag admits schemes that this libcurl cannot transfer.
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  WebURL out;
  auto whole = part(url.get(), CURLUPART_URL, 0);
  auto scheme = part(url.get(), CURLUPART_SCHEME, 0);
  if (!whole || !scheme) return std::nullopt;
  out.text = std::move(*whole);
  out.scheme = std::move(*scheme);
  out.host = part(url.get(), CURLUPART_HOST, CURLU_URLENCODE).value_or("");
  // curl reads "https:///x" as the host "x"; written that way, an address names no host.
  auto authority = text.substr(text.find("://") + 3);
  if (authority.empty() || authority.front() == '/' || authority.front() == '\\') out.host.clear();
  // For "/a%20b" `path` holds "/a b" while `rawPath` keeps "/a%20b".
  out.path = part(url.get(), CURLUPART_PATH, CURLU_URLDECODE).value_or("/");
  out.rawPath = part(url.get(), CURLUPART_PATH, 0).value_or("/");
  return out;
}

std::optional<std::string> WebURL::withPath(std::string_view encodedPath) const {
  std::unique_ptr<CURLU, URLHandle> url(curl_url());
  if (!url) return std::nullopt;
  std::string wanted(encodedPath);
  // The whole address goes in first, since the later calls replace single parts of it; a null
  // value removes the fragment.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PATH, wanted.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return part(url.get(), CURLUPART_URL, 0);
}

std::optional<std::string_view> WebURL::userInfo(std::string_view address) {
  std::size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::size_t start = scheme + 3;
  // Ends the authority here, so that an "@" in the path or query is not taken for user
  // information.
  std::size_t end = address.find_first_of("/?#\\", start);
  std::string_view authority = address.substr(start, end == std::string_view::npos ? end : end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return authority.substr(0, at);
}

std::string WebURL::redactingUserInfo(std::string_view address) {
  auto info = userInfo(address);
  if (!info) return std::string(address);
  std::size_t start = static_cast<std::size_t>(info->data() - address.data());
  std::string out(address.substr(0, start));
  out += "<redacted>";
  out += address.substr(start + info->size());
  return out;
}

std::string WebURL::lastPathComponent() const { return std::string(TextRules::lastPathComponent(path)); }

bool WebURL::isLoopback() const {
  if (host == "localhost" || host == "[::1]") return true;
  // curl writes IPv4 addresses back in dotted decimal, so the first number tells.
  if (!host.starts_with("127.")) return false;
  // Digits and exactly three dots are required, so a name such as "127.example.com" is refused at
  // its first letter.
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace vesk
