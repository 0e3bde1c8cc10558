// KeyedModel: a language model the person reaches with an API key of their
// own (Anthropic's Messages API, OpenAI's Chat Completions API, or any
// service at an address the person gives that speaks Chat Completions), the
// one request the system sends it (an instruction and an input, answered by
// a short text), and the reading of its answers and error bodies. A plain
// value without input or output; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/conversations/http_exchange.h"
#include "VeskCore/core/json_value.h"

namespace vesk {

struct KeyedModel {
  enum class Provider { anthropic, openai, other };

  Provider provider = Provider::anthropic;
  std::string model;    // the model's name as the provider knows it
  std::string baseURL;  // the service address; used only by `other`
  std::string key;      // the person's API key; kept apart from the JSON form

  // "anthropic", "openai", "other".
  static std::string_view rawValue(Provider provider);
  // The provider of a raw value; nothing for any other text.
  static std::optional<Provider> providerFromRawValue(std::string_view text);
  // anthropic, openai, other.
  static const std::vector<Provider>& allProviders();

  // The model a provider suggests: "claude-haiku-5-5", "gpt-5.4-mini", "" for other.
  static std::string suggestedModel(Provider provider);

  // "Anthropic", "OpenAI", or for other the host of baseURL (baseURL itself,
  // its user name and password redacted, when it has none).
  std::string providerName() const;

  // Where requests go: the provider's fixed https address, or for other
  // baseURL with "/chat/completions" (once) at the end of its path, its query
  // kept after that and its fragment dropped. Nothing when that is no http or
  // https address with a host, or is plain http to another machine.
  std::optional<std::string> endpoint() const;

  // Why `other` has no endpoint, as a sentence; nothing when it has one or
  // the provider needs no address.
  std::optional<std::string> endpointProblem() const;

  // Whether the model can be asked: a model name, a key and an endpoint.
  bool isComplete() const;

  // The POST request for one instruction and one input; nothing without an endpoint.
  std::optional<HTTPRequest> request(std::string_view instructions, std::string_view input) const;

  // The model's text in a successful response body; nothing for a refusal,
  // a body of another shape or an empty text.
  std::optional<std::string> answer(std::string_view body) const;

  // One line for a failed response: "401: " and the service's message, or
  // the status's reason phrase when the body carries none.
  static std::string problem(long status, std::string_view body);

  // Whether an Anthropic model name ("claude-<family>-<major>...") has a
  // major version above 4 and so takes the effort setting.
  static bool takesEffort(std::string_view model);

  // The text with the key, and the user name and password of baseURL, shown
  // as "<redacted>" wherever they appear.
  std::string redacted(std::string_view text) const;

  // {"provider", "model", "baseURL"}: never the key.
  JSONValue jsonObject() const;
  // Reads that object back; a "key" member written by earlier versions is
  // taken. Fails for a missing member or a provider outside the three.
  static tl::expected<KeyedModel, JSONError> decode(const JSONValue& value);

  bool operator==(const KeyedModel&) const = default;
};

}  // namespace vesk
