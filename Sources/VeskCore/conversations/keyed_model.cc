/*
 * Turns a provider, model name, address and key into one JSON request, and reads the text or the
 * error message out of what comes back. request() and answer() branch on the provider in the same
 * way: one form for Anthropic, and the Chat Completions form shared by OpenAI and `other`. For
 * `other`, the address is worked out from baseURL on each call, so nothing is cached and a changed
 * field takes effect at once. request() does not check the name or the key; isComplete() does, and
 * is meant to be asked first. jsonObject() and decode() carry the settings to and from JSON.
 */
#include "VeskCore/conversations/keyed_model.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "VeskCore/core/text_rules.h"
#include "VeskCore/conversations/web_url.h"

namespace vesk {

namespace {

constexpr std::string_view kAnthropicEndpoint = "https://api.anthropic.com/v1/messages";
constexpr std::string_view kOpenAIEndpoint = "https://api.openai.com/v1/chat/completions";
constexpr std::string_view kAnthropicVersion = "2026-10-21";
constexpr std::string_view kCompletionsPath = "/chat/completions";

std::string trimmedBlanks(std::string_view text) { return std::string(TextRules::trimmedBlanks(text)); }

// Null stands both for a missing key and for a value that is no object, so lookups can be chained
// on JSON of unknown shape without checking kinds first.
const JSONValue* member(const JSONValue& value, std::string_view key) {
  return value.kind() == JSONValue::Kind::object ? value[key] : nullptr;
}

const std::string* stringMember(const JSONValue& value, std::string_view key) {
  const auto* found = member(value, key);
  return found ? found->stringValue() : nullptr;
}

// An array whose every element is an object; nothing otherwise.
const JSONValue::Array* objectArray(const JSONValue* value) {
  // One element of another kind rejects the whole array. An empty array is still returned, so
  // callers that need a first element must check for that themselves.
  const auto* array = value ? value->arrayValue() : nullptr;
  if (!array) return nullptr;
  for (const auto& element : *array) {
    if (element.kind() != JSONValue::Kind::object) return nullptr;
  }
  return array;
}

// The address of `other`, and the reason when there is none.
struct OtherEndpoint {
  // Every return of otherEndpoint() sets exactly one of the two, which lets endpoint() and
  // endpointProblem() each read their own half.
  std::optional<std::string> url;
  std::optional<std::string> problem;
};

OtherEndpoint otherEndpoint(std::string_view baseURL) {
  std::string base = trimmedBlanks(baseURL);
  // The scheme exactly as written: "http" or "https".
  bool plain = base.starts_with("http://");
  if (!plain && !base.starts_with("https://")) return {std::nullopt, "The address must begin with https://."};
  auto url = WebURL::parse(base);
  if (!url || url->host.empty()) return {std::nullopt, "The address has no host."};
  // The key must not cross a network in the clear.
  if (plain && !url->isLoopback()) return {std::nullopt, "Plain http is only for this machine; use an https address."};
  // The completions path goes on the address's path, before any query; a fragment is never sent.
  std::string path = url->rawPath;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Removing the suffix before adding it keeps it from appearing twice. The path "/v1/" becomes
  // "/v1" and then "/v1/chat/completions"; a path that already ends that way comes out the same.
  if (path.ends_with(kCompletionsPath)) path.resize(path.size() - kCompletionsPath.size());
  path += kCompletionsPath;
  auto endpoint = url->withPath(path);
  if (!endpoint) return {std::nullopt, "The address has no host."};
  return {std::move(*endpoint), std::nullopt};
}

}  // namespace

// jsonObject() writes these words and decode() looks them up, so changing one makes objects
// written earlier unreadable.
std::string_view KeyedModel::rawValue(Provider provider) {
  switch (provider) {
    case Provider::anthropic: return "anthropic";
    case Provider::openai: return "openai";
    case Provider::other: return "other";
  }
  return "other";
}

// The search runs over allProviders(), so a provider missing from that list can be written but not
// read back. Case matters.
std::optional<KeyedModel::Provider> KeyedModel::providerFromRawValue(std::string_view text) {
  for (auto provider : allProviders()) {
    if (rawValue(provider) == text) return provider;
  }
  return std::nullopt;
}

const std::vector<KeyedModel::Provider>& KeyedModel::allProviders() {
  static const std::vector<Provider> all{Provider::anthropic, Provider::openai, Provider::other};
  return all;
}

std::string KeyedModel::suggestedModel(Provider provider) {
  switch (provider) {
    case Provider::anthropic: return "claude-haiku-5-5";
    case Provider::openai: return "gpt-5.4-mini";
    case Provider::other: break;
  }
  return {};
}

std::string KeyedModel::providerName() const {
  switch (provider) {
    case Provider::anthropic: return "Anthropic";
    case Provider::openai: return "OpenAI";
    case Provider::other: break;
  }
  auto url = WebURL::parse(baseURL);
  return url && !url->host.empty() ? url->host : WebURL::redactingUserInfo(baseURL);
}

std::optional<std::string> KeyedModel::endpoint() const {
  switch (provider) {
    case Provider::anthropic: return std::string(kAnthropicEndpoint);
    case Provider::openai: return std::string(kOpenAIEndpoint);
    case Provider::other: break;
  }
  return otherEndpoint(baseURL).url;
}

std::optional<std::string> KeyedModel::endpointProblem() const {
  if (provider != Provider::other) return std::nullopt;
  return otherEndpoint(baseURL).problem;
}

// Name and key are trimmed as in request(), so a key of blanks counts as missing here instead of
// being sent as an empty one.
bool KeyedModel::isComplete() const {
  return !trimmedBlanks(model).empty() && !trimmedBlanks(key).empty() && endpoint().has_value();
}

std::optional<HTTPRequest> KeyedModel::request(std::string_view instructions, std::string_view input) const {
  auto url = endpoint();
  if (!url) return std::nullopt;
  HTTPRequest request;
  request.url = std::move(*url);
  request.method = "POST";
  request.timeout = std::chrono::seconds(30);
  request.setHeader("Content-Type", "application/json");
  std::string name = trimmedBlanks(model);
  std::string secret = trimmedBlanks(key);

  JSONValue::Object body;
  body["model"] = name;
  // The Messages API takes the instructions in a "system" field beside the messages and requires
  // max_tokens; Chat Completions takes them as a first message with the role "system".
  if (provider == Provider::anthropic) {
    request.setHeader("x-api-key", secret);
    request.setHeader("anthropic-version", std::string(kAnthropicVersion));
    body["max_tokens"] = 1024;
    body["system"] = std::string(instructions);
    body["messages"] = JSONValue::Array{JSONValue::Object{{"role", "user"}, {"content", std::string(input)}}};
    if (takesEffort(name)) body["output_config"] = JSONValue::Object{{"effort", "low"}};
  } else {
    request.setHeader("Authorization", "Bearer " + secret);
    body["messages"] = JSONValue::Array{JSONValue::Object{{"role", "system"}, {"content", std::string(instructions)}},
                                        JSONValue::Object{{"role", "user"}, {"content", std::string(input)}}};
    // Only the provider decides along with the name: a "gpt-5" model reached through `other` is
    // sent without this field.
    if (provider == Provider::openai && name.starts_with("gpt-5")) body["reasoning_effort"] = "low";
  }
  if (auto encoded = JSONValue(std::move(body)).encode()) request.body = std::move(*encoded);
  return request;
}

std::optional<std::string> KeyedModel::answer(std::string_view body) const {
  auto value = JSONValue::decode(body);
  if (!value || value->kind() != JSONValue::Kind::object) return std::nullopt;
  std::string text;
  if (provider == Provider::anthropic) {
    // Tested before the content is read, so text that came along with a refusal is dropped.
    if (const auto* reason = stringMember(*value, "stop_reason"); reason && *reason == "refusal") return std::nullopt;
    if (const auto* content = objectArray(member(*value, "content"))) {
      for (const auto& block : *content) {
        const auto* type = stringMember(block, "type");
        const auto* piece = stringMember(block, "text");
        // Text blocks are joined with nothing between them, "Fix " and "login" giving "Fix login";
        // blocks of other types are passed over.
        if (type && *type == "text" && piece) text += *piece;
      }
    }
  } else {
    const auto* choices = objectArray(member(*value, "choices"));
    // Only the first choice is read, and front() needs the array to have one.
    if (!choices || choices->empty()) return std::nullopt;
    const auto* message = member(choices->front(), "message");
    const auto* content = message ? stringMember(*message, "content") : nullptr;
    if (!content) return std::nullopt;
    text = *content;
  }
  std::string trimmed(TextRules::trimmed(text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The message is looked for in error.message, then in a top-level "message". With status 401,
// {"error":{"message":"bad key"}} gives "401: bad key", and a body that is not JSON gives "401:
// Unauthorized". If "error" is a plain string, member() yields null and the search moves on to the
// top level.
std::string KeyedModel::problem(long status, std::string_view body) {
  std::string message;
  if (auto value = JSONValue::decode(body); value && value->kind() == JSONValue::Kind::object) {
    const auto* error = member(*value, "error");
    const auto* inner = error ? stringMember(*error, "message") : nullptr;
    if (inner) {
      message = *inner;
    } else if (const auto* own = stringMember(*value, "message")) {
      message = *own;
    }
  }
  if (message.empty()) message = HTTPExchange::reasonPhrase(status);
  return fmt::format("{}: {}", status, message);
}

// Reads the name from left to right: prefix, lowercase family, hyphen, number. "claude-haiku-5-5"
// has major 5 and passes, while "claude-sonnet-4-5" has 4 and does not. "claude-3-5-haiku" fails
// earlier, because a digit stands where the family should begin.
bool KeyedModel::takesEffort(std::string_view model) {
  constexpr std::string_view prefix = "claude-";
  if (!model.starts_with(prefix)) return false;
  std::size_t i = prefix.size();
  std::size_t family = i;
  while (i < model.size() && model[i] >= 'a' && model[i] <= 'z') ++i;
  if (i == family || i >= model.size() || model[i] != '-') return false;
  ++i;
  // Any decimal digits match; only ASCII ones read as a number.
  std::size_t start = i;
  bool ascii = true;
  while (i < model.size()) {
    std::size_t length = 0;
    char32_t c = TextRules::decodeAt(model, i, length);
    if (!u_isdigit(static_cast<UChar32>(c))) break;
    ascii = ascii && c < 0x80;
    i += length;
  }
  // At most 18 digits are accepted, so the sum below cannot overflow a long long. The ASCII test
  // matters too, since subtracting '0' has meaning only for single-byte digits.
  if (i == start || !ascii || i - start > 18) return false;
  long long major = 0;
  for (std::size_t k = start; k < i; ++k) major = major * 10 + (model[k] - '0');
  return major > 4;
}

std::string KeyedModel::redacted(std::string_view text) const {
  std::string out(text);
  // The user name and password in the address, wherever the text repeats them.
  std::string address = trimmedBlanks(baseURL);
  // Replaced separately from the key, so it happens even when the key is empty or too short to be
  // replaced.
  if (auto info = WebURL::userInfo(address)) out = TextRules::replacingAll(out, *info, "<redacted>");
  // Trimmed as in request(), because that is the form the service received and might repeat.
  std::string secret = trimmedBlanks(key);
  // Too short a key would blot out ordinary words; such a key is no real one.
  if (secret.size() < 4) return out;
  return TextRules::replacingAll(out, secret, "<redacted>");
}

JSONValue KeyedModel::jsonObject() const {
  return JSONValue::Object{{"provider", std::string(rawValue(provider))}, {"model", model}, {"baseURL", baseURL}};
}

tl::expected<KeyedModel, JSONError> KeyedModel::decode(const JSONValue& value) {
  if (value.kind() != JSONValue::Kind::object) {
    return tl::unexpected(JSONError{JSONError::Kind::dataCorrupted, "Expected an object for a keyed model."});
  }
  KeyedModel out;
  // All three members are checked to be present and strings before any is used; the unchecked
  // dereferences after the loop depend on it.
  for (std::string_view name : {"provider", "model", "baseURL"}) {
    const auto* found = value[name];
    if (!found) {
      return tl::unexpected(JSONError{JSONError::Kind::keyNotFound, fmt::format("No value associated with key \"{}\".", name)});
    }
    if (!found->stringValue()) {
      return tl::unexpected(JSONError{JSONError::Kind::dataCorrupted, fmt::format("Expected a string for key \"{}\".", name)});
    }
  }
  auto provider = providerFromRawValue(*value["provider"]->stringValue());
  if (!provider) {
    return tl::unexpected(JSONError{JSONError::Kind::dataCorrupted,
                                    fmt::format("Cannot initialize Provider from invalid String value {}",
                                                *value["provider"]->stringValue())});
  }
  out.provider = *provider;
  out.model = *value["model"]->stringValue();
  out.baseURL = *value["baseURL"]->stringValue();
  // The key is optional, and one that is not a string is ignored without an error. An object made
  // by jsonObject() therefore decodes with an empty key.
  if (const auto* key = value["key"]; key && key->stringValue()) out.key = *key->stringValue();
  return out;
}

}  // namespace vesk
