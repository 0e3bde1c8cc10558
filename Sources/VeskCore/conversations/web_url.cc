#include "VeskCore/conversations/web_url.h"

#include <curl/curl.h>

#include <memory>

#include "VeskCore/core/text_rules.h"

namespace vesk {

namespace {

struct URLHandle {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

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
  std::string copy(text);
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
  out.path = part(url.get(), CURLUPART_PATH, CURLU_URLDECODE).value_or("/");
  return out;
}

std::string WebURL::lastPathComponent() const { return std::string(TextRules::lastPathComponent(path)); }

bool WebURL::isLoopback() const {
  if (host == "localhost" || host == "[::1]") return true;
  // curl writes IPv4 addresses back in dotted decimal, so the first number tells.
  if (!host.starts_with("127.")) return false;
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
