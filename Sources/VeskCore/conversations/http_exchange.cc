/*
 * Checks one HTTP request, sends it with libcurl and hands back the status and body, or a failure
 * that says why there is none. send() begins with refusal(), so a request that fails a check never
 * reaches libcurl. Body chunks then pass through collect(), which fills a Collected on send()'s
 * stack and stops the transfer when its limit would be passed. Statuses are not judged here: a 404
 * is a response just like a 200. Header lookup, replacement and redaction share one comparison of
 * names that ignores case.
 */
#include "VeskCore/conversations/http_exchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "VeskCore/conversations/web_url.h"

namespace vesk {

namespace {

// Only ASCII letters are folded. The size test must come first, because this form of std::equal
// reads as many characters from `b` as `a` has.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool isCredential(std::string_view name) {
  return sameName(name, "authorization") || sameName(name, "x-api-key") || sameName(name, "proxy-authorization");
}

// The explicit length 3 keeps the NUL in the search set; a view made from the plain literal would
// end before it. A NUL counts because header lines and the method reach libcurl as C strings,
// which would be cut there.
bool holdsLineBreak(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

struct EasyHandle {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderList {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The answer's bytes, up to a bound.
struct Collected {
  std::string body;
  std::size_t maximum = 0;
  bool overflowed = false;
};

// Returning fewer bytes than were offered makes libcurl abort with a write error, so the flag is
// what tells send() that the limit was the cause. With a maximum of 10 and 8 bytes held, a chunk
// of 2 is kept and a chunk of 3 ends the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* collected = static_cast<Collected*>(user);
  std::size_t bytes = size * count;
  if (collected->body.size() + bytes > collected->maximum) {
    collected->overflowed = true;
    return 0;  // ends the transfer
  }
  collected->body.append(data, bytes);
  return bytes;
}

// curl_global_init has to finish before the first handle is made; call_once also holds back
// threads that arrive while it runs.
void initializeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The pointer leads into `headers`, so it is good only until that vector changes. When a name
// occurs twice, the first one wins.
const std::string* HTTPRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return &value;
  }
  return nullptr;
}

// A replaced header keeps its place in the order and the old spelling of its name; only the value
// changes.
void HTTPRequest::setHeader(std::string name, std::string value) {
  for (auto& [key, old] : headers) {
    if (sameName(key, name)) {
      old = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string HTTPRequest::printed() const {
  std::string out = fmt::format("{} {}\n", method, WebURL::redactingUserInfo(url));
  for (const auto& [name, value] : headers) {
    out += fmt::format("{}: {}\n", name, isCredential(name) ? std::string_view("<redacted>") : std::string_view(value));
  }
  if (body) {
    out += '\n';
    out += *body;
  }
  return out;
}

namespace HTTPExchange {

std::optional<std::string> refusal(const HTTPRequest& request) {
  auto url = WebURL::parse(request.url);
  if (!url || url->host.empty() || (url->scheme != "http" && url->scheme != "https")) {
    return fmt::format("{} is not an http or https address.", WebURL::redactingUserInfo(request.url));
  }
  if (url->scheme == "http" && !url->isLoopback()) {
    return fmt::format("Plain http is only for this machine; {} needs an https address.", url->host);
  }
  for (const auto& [name, value] : request.headers) {
    // A colon inside a name would move the point where the value begins.
    if (name.empty() || holdsLineBreak(name) || holdsLineBreak(value) || name.find(':') != std::string::npos) {
      return fmt::format("The header {} holds a line break or is not a header name.", holdsLineBreak(name) ? "" : name);
    }
  }
  if (request.method.empty() || holdsLineBreak(request.method) || request.method.find(' ') != std::string::npos) {
    return std::string("The request has no valid method.");
  }
  return std::nullopt;
}

tl::expected<HTTPResponse, HTTPExchangeFailure> send(const HTTPRequest& request, const HTTPExchangeOptions& options) {
  if (auto refused = refusal(request)) {
    return tl::unexpected(HTTPExchangeFailure{HTTPExchangeFailure::Kind::refused, std::move(*refused)});
  }
  auto url = WebURL::parse(request.url);
  initializeOnce();
  std::unique_ptr<CURL, EasyHandle> curl(curl_easy_init());
  if (!curl) return tl::unexpected(HTTPExchangeFailure{HTTPExchangeFailure::Kind::transport, "Could not start a request."});
  CURL* handle = curl.get();

  std::unique_ptr<curl_slist, HeaderList> headers;
  // curl_slist_append returns the head of the list, so ownership is given up for the call and
  // taken back from its result. It copies the text, so the temporary line may go.
  auto addHeader = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
  // libcurl sends a header without a value only when it is written "name;". Written "name:", it
  // would be left out of the request, which is what the Expect line below relies on.
  for (const auto& [name, value] : request.headers) addHeader(value.empty() ? name + ";" : name + ": " + value);
  // The body goes at once, without waiting for a go-ahead.
  addHeader("Expect:");

  Collected collected;
  collected.maximum = options.maximumResponseBytes;
  char errors[CURL_ERROR_SIZE] = {};
  bool plain = url->scheme == "http";

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, plain ? "http" : "https");
  // A 3xx comes back to the caller as an ordinary response, so the headers, credentials among
  // them, go only to the address that was checked.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // The limit covers the whole exchange, from name lookup to the last byte. libcurl takes 0 as no
  // limit.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errors);
  // Requests to this machine never go through a proxy.
  if (url->isLoopback()) curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  if (request.body) {
    // The size is given explicitly so that a NUL in the body does not end it. POSTFIELDS keeps the
    // pointer without copying, so request.body must stay unchanged until the transfer is over.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
  }
  // POSTFIELDS has already made the request a POST, so a POST with a body needs nothing more.
  // Other combinations replace just the method word: a PUT with a body is sent like that POST, but
  // named PUT.
  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (request.method != "POST" || !request.body) {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode result = curl_easy_perform(handle);
  // This comes before the check of `result`, since a transfer stopped by collect() also ends in an
  // error and would be reported as a transport failure.
  if (collected.overflowed) {
    return tl::unexpected(HTTPExchangeFailure{
        HTTPExchangeFailure::Kind::tooLarge,
        fmt::format("The answer from {} was longer than {} bytes.", url->host, options.maximumResponseBytes)});
  }
  if (result != CURLE_OK) {
    // The buffer starts zeroed, so a first character means libcurl wrote a detailed message;
    // otherwise the general text for the code is used.
    std::string reason = errors[0] ? std::string(errors) : std::string(curl_easy_strerror(result));
    return tl::unexpected(HTTPExchangeFailure{HTTPExchangeFailure::Kind::transport,
                                              fmt::format("Could not reach {}: {}", url->host, reason)});
  }
  HTTPResponse response;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(collected.body);
  return response;
}

std::string reasonPhrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: break;
  }
  // Codes without a phrase above fall back to their class: 418 gives "Client Error", 599 "Server
  // Error", and 0 or 600 "Unknown Status".
  if (status >= 100 && status < 200) return "Informational";
  if (status >= 200 && status < 300) return "Success";
  if (status >= 300 && status < 400) return "Redirected";
  if (status >= 400 && status < 500) return "Client Error";
  if (status >= 500 && status < 600) return "Server Error";
  return "Unknown Status";
}

}  // namespace HTTPExchange

}  // namespace vesk
