#include "VeskCore/conversations/keyed_model.h"

#include <gtest/gtest.h>

#include "VeskCore/conversations/web_url.h"

namespace vesk {
namespace keyed_model_test {
namespace {

using Provider = KeyedModel::Provider;

KeyedModel model(Provider provider, std::string name, std::string base = {}, std::string key = "sk-test-secret-1") {
  return KeyedModel{provider, std::move(name), std::move(base), std::move(key)};
}

JSONValue bodyOf(const HTTPRequest& request) {
  EXPECT_TRUE(request.body);
  auto value = JSONValue::decode(request.body.value_or(""));
  EXPECT_TRUE(value);
  if (!value) return JSONValue(nullptr);
  return std::move(*value);
}

struct EndpointCase {
  const char* name;
  std::string base;
  std::optional<std::string> endpoint;
};

class OtherEndpoint : public testing::TestWithParam<EndpointCase> {};

TEST_P(OtherEndpoint, Derived) {
  auto m = model(Provider::other, "m", GetParam().base);
  EXPECT_EQ(m.endpoint(), GetParam().endpoint);
  EXPECT_EQ(m.isComplete(), GetParam().endpoint.has_value());
  EXPECT_EQ(m.endpointProblem().has_value(), !GetParam().endpoint.has_value());
  EXPECT_EQ(m.request("i", "x").has_value(), GetParam().endpoint.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OtherEndpoint,
    testing::Values(
        EndpointCase{"PathWithSlash", "https://llm.example.net/v1/", "https://llm.example.net/v1/chat/completions"},
        EndpointCase{"AlreadyComplete", "https://llm.example.net/v1/chat/completions/",
                     "https://llm.example.net/v1/chat/completions"},
        EndpointCase{"BlanksAndSlashes", " \thttps://llm.example.net/v1/// ", "https://llm.example.net/v1/chat/completions"},
        EndpointCase{"WithPort", "https://llm.example.net:8443", "https://llm.example.net:8443/chat/completions"},
        EndpointCase{"Ftp", "ftp://llm.example.net/v1", std::nullopt},
        EndpointCase{"NoHost", "https:///v1", std::nullopt},
        EndpointCase{"NotAnAddress", "llm.example.net/v1", std::nullopt},
        EndpointCase{"SchemeInCapitals", "HTTPS://llm.example.net/v1", std::nullopt},
        EndpointCase{"PlainHttpElsewhere", "http://llm.example.net/v1", std::nullopt},
        EndpointCase{"PlainHttpLocalhost", "http://localhost:11434/v1", "http://localhost:11434/v1/chat/completions"},
        EndpointCase{"PlainHttpLoopback", "http://127.0.0.1:8080", "http://127.0.0.1:8080/chat/completions"},
        EndpointCase{"PlainHttpIPv6Loopback", "http://[::1]:8080/v1", "http://[::1]:8080/v1/chat/completions"},
        EndpointCase{"LoopbackLookalike", "http://127.0.0.1.example.net/v1", std::nullopt},
        // The path goes before a query, which stays; a fragment is never sent.
        EndpointCase{"Query", "https://llm.example.net/v1?api-version=2", "https://llm.example.net/v1/chat/completions?api-version=2"},
        EndpointCase{"QueryAfterSlashes", "https://llm.example.net/v1//?a=1&b=/x",
                     "https://llm.example.net/v1/chat/completions?a=1&b=/x"},
        EndpointCase{"QueryAfterCompletePath", "https://llm.example.net/v1/chat/completions?k=v",
                     "https://llm.example.net/v1/chat/completions?k=v"},
        EndpointCase{"QueryWithoutPath", "https://llm.example.net?k=v", "https://llm.example.net/chat/completions?k=v"},
        EndpointCase{"Fragment", "https://llm.example.net/v1#part", "https://llm.example.net/v1/chat/completions"},
        EndpointCase{"EncodedPathKept", "https://llm.example.net/a%20b/", "https://llm.example.net/a%20b/chat/completions"}),
    [](const testing::TestParamInfo<EndpointCase>& c) { return std::string(c.param.name); });

TEST(KeyedModelValue, ProvidersAndNames) {
  EXPECT_EQ(KeyedModel::allProviders(), (std::vector<Provider>{Provider::anthropic, Provider::openai, Provider::other}));
  EXPECT_EQ(KeyedModel::providerFromRawValue("openai"), Provider::openai);
  EXPECT_EQ(KeyedModel::providerFromRawValue("OpenAI"), std::nullopt);
  EXPECT_EQ(KeyedModel::suggestedModel(Provider::anthropic), "claude-haiku-5-5");
  EXPECT_EQ(KeyedModel::suggestedModel(Provider::openai), "gpt-5.4-mini");
  EXPECT_EQ(KeyedModel::suggestedModel(Provider::other), "");
  EXPECT_EQ(model(Provider::anthropic, "m").providerName(), "Anthropic");
  EXPECT_EQ(model(Provider::openai, "m").providerName(), "OpenAI");
  EXPECT_EQ(model(Provider::other, "m", "https://llm.example.net/v1").providerName(), "llm.example.net");
  EXPECT_EQ(model(Provider::other, "m", "not an address").providerName(), "not an address");
  EXPECT_EQ(model(Provider::anthropic, "m").endpoint(), "https://api.anthropic.com/v1/messages");
  EXPECT_EQ(model(Provider::openai, "m").endpoint(), "https://api.openai.com/v1/chat/completions");
}

TEST(KeyedModelValue, Completeness) {
  EXPECT_TRUE(model(Provider::openai, "gpt-5.4-mini").isComplete());
  EXPECT_FALSE(model(Provider::openai, "  ").isComplete());
  EXPECT_FALSE(model(Provider::openai, "gpt", {}, " \t ").isComplete());
}

TEST(KeyedModelRequest, Anthropic) {
  auto request = model(Provider::anthropic, " claude-haiku-5-5 ", {}, " sk-ant ").request("Be brief", "The chat");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->timeout, std::chrono::seconds(30));
  EXPECT_EQ(*request->header("content-type"), "application/json");
  EXPECT_EQ(*request->header("x-api-key"), "sk-ant");
  EXPECT_EQ(*request->header("anthropic-version"), "2026-10-21");
  EXPECT_EQ(request->header("Authorization"), nullptr);
  EXPECT_EQ(bodyOf(*request),
            JSONValue(JSONValue::Object{
                {"model", "claude-haiku-5-5"},
                {"max_tokens", 1024},
                {"system", "Be brief"},
                {"messages", JSONValue::Array{JSONValue::Object{{"role", "user"}, {"content", "The chat"}}}},
                {"output_config", JSONValue::Object{{"effort", "low"}}}}));
  auto older = model(Provider::anthropic, "claude-sonnet-4-5").request("i", "x");
  EXPECT_EQ(bodyOf(*older)["output_config"], nullptr);
}

TEST(KeyedModelRequest, ChatCompletions) {
  auto request = model(Provider::openai, "gpt-5.4-mini", {}, "sk-o").request("Be brief", "The chat");
  ASSERT_TRUE(request);
  EXPECT_EQ(*request->header("Authorization"), "Bearer sk-o");
  EXPECT_EQ(request->header("x-api-key"), nullptr);
  EXPECT_EQ(bodyOf(*request),
            JSONValue(JSONValue::Object{
                {"model", "gpt-5.4-mini"},
                {"messages", JSONValue::Array{JSONValue::Object{{"role", "system"}, {"content", "Be brief"}},
                                              JSONValue::Object{{"role", "user"}, {"content", "The chat"}}}},
                {"reasoning_effort", "low"}}));
  EXPECT_EQ(bodyOf(*model(Provider::openai, "gpt-4.1").request("i", "x"))["reasoning_effort"], nullptr);
  auto other = model(Provider::other, "gpt-5.4-mini", "https://llm.example.net/v1").request("i", "x");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->url, "https://llm.example.net/v1/chat/completions");
  EXPECT_EQ(bodyOf(*other)["reasoning_effort"], nullptr);
}

TEST(KeyedModelRequest, PrintedWithoutTheKey) {
  for (auto provider : KeyedModel::allProviders()) {
    auto m = model(provider, "gpt-5", "https://llm.example.net", "sk-very-secret-key");
    auto printed = m.request("i", "x")->printed();
    EXPECT_EQ(printed.find("sk-very-secret-key"), std::string::npos) << printed;
    EXPECT_NE(printed.find("<redacted>"), std::string::npos) << printed;
  }
  auto m = model(Provider::openai, "gpt", {}, "sk-very-secret-key");
  EXPECT_EQ(m.redacted("401: Incorrect API key provided: sk-very-secret-key."), "401: Incorrect API key provided: <redacted>.");
  EXPECT_EQ(model(Provider::openai, "gpt", {}, "abc").redacted("abcdef"), "abcdef");
}

TEST(KeyedModelRequest, UserInformationInTheAddressIsNeverShown) {
  auto m = model(Provider::other, "local", " https://ann:pa55word@llm.example.net/v1?x=1 ", "sk-very-secret-key");
  auto request = m.request("i", "x");
  ASSERT_TRUE(request);
  // The address still carries it to the service.
  EXPECT_EQ(request->url, "https://ann:pa55word@llm.example.net/v1/chat/completions?x=1");
  std::string printed = request->printed();
  EXPECT_EQ(printed.substr(0, printed.find('\n')), "POST https://<redacted>@llm.example.net/v1/chat/completions?x=1");
  EXPECT_EQ(printed.find("pa55word"), std::string::npos) << printed;
  EXPECT_EQ(m.redacted("Could not reach https://ann:pa55word@llm.example.net: refused"),
            "Could not reach https://<redacted>@llm.example.net: refused");
  // Written with blanks round it, the address names no host, so it is shown itself.
  EXPECT_EQ(m.providerName(), " https://<redacted>@llm.example.net/v1?x=1 ");
  EXPECT_EQ(model(Provider::other, "m", "https://ann:pa55word@llm.example.net").providerName(), "llm.example.net");
  EXPECT_EQ(model(Provider::other, "m", "https://ann:pa55word@/v1").providerName(), "https://<redacted>@/v1");

  HTTPRequest ftp;
  ftp.url = "ftp://ann:pa55word@llm.example.net/x";
  EXPECT_EQ(HTTPExchange::refusal(ftp), "ftp://<redacted>@llm.example.net/x is not an http or https address.");
  for (auto [address, shown] : std::vector<std::pair<std::string, std::string>>{
           {"https://a@b@host/p@q", "https://<redacted>@host/p@q"},
           {"https://host/p?u=a@b", "https://host/p?u=a@b"},
           {"https://@host/", "https://@host/"},
           {"not an address", "not an address"}}) {
    EXPECT_EQ(WebURL::redactingUserInfo(address), shown) << address;
  }
}

struct AnswerCase {
  const char* name;
  Provider provider;
  std::string body;
  std::optional<std::string> answer;
};

class KeyedModelAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(KeyedModelAnswer, Read) { EXPECT_EQ(model(GetParam().provider, "m").answer(GetParam().body), GetParam().answer); }

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyedModelAnswer,
    testing::Values(
        AnswerCase{"AnthropicTexts", Provider::anthropic,
                   R"({"content":[{"type":"tool_use","id":"t","name":"x","input":{}},{"type":"text","text":" Fix the "},{"type":"text"},{"type":"text","text":"grid \n"}]})",
                   "Fix the grid"},
        AnswerCase{"AnthropicRefusal", Provider::anthropic,
                   R"({"stop_reason":"refusal","content":[{"type":"text","text":"No"}]})", std::nullopt},
        AnswerCase{"AnthropicNoContent", Provider::anthropic, R"({"content":"text"})", std::nullopt},
        AnswerCase{"AnthropicMixedContent", Provider::anthropic, R"({"content":[{"type":"text","text":"a"},"b"]})",
                   std::nullopt},
        AnswerCase{"ChatCompletion", Provider::openai, R"({"choices":[{"message":{"content":"Grid fix\n"}},{}]})",
                   "Grid fix"},
        AnswerCase{"ChatContentNotText", Provider::other, R"({"choices":[{"message":{"content":null,"refusal":"no"}}]})",
                   std::nullopt},
        AnswerCase{"ChatNoChoices", Provider::openai, R"({"choices":[]})", std::nullopt},
        AnswerCase{"ChatBlankAnswer", Provider::openai, R"({"choices":[{"message":{"content":" \n "}}]})", std::nullopt},
        AnswerCase{"NotAnObject", Provider::openai, R"(["x"])", std::nullopt},
        AnswerCase{"NotJSON", Provider::anthropic, "<html>", std::nullopt}),
    [](const testing::TestParamInfo<AnswerCase>& c) { return std::string(c.param.name); });

TEST(KeyedModelProblem, OneLine) {
  EXPECT_EQ(KeyedModel::problem(500, "<html>oops</html>"), "500: Internal Server Error");
  EXPECT_EQ(KeyedModel::problem(401, R"({"error":{"type":"auth","message":"invalid x-api-key"}})"), "401: invalid x-api-key");
  EXPECT_EQ(KeyedModel::problem(429, R"({"message":"slow down"})"), "429: slow down");
  EXPECT_EQ(KeyedModel::problem(404, R"({"error":{"message":""}})"), "404: Not Found");
  EXPECT_EQ(KeyedModel::problem(599, ""), "599: Server Error");
}

TEST(KeyedModelEffort, MajorVersions) {
  EXPECT_TRUE(KeyedModel::takesEffort("claude-haiku-5-5"));
  EXPECT_TRUE(KeyedModel::takesEffort("claude-opus-10"));
  EXPECT_FALSE(KeyedModel::takesEffort("claude-sonnet-4-5"));
  EXPECT_FALSE(KeyedModel::takesEffort("claude-3-5-sonnet"));
  EXPECT_FALSE(KeyedModel::takesEffort("claude-Opus-5"));
  EXPECT_FALSE(KeyedModel::takesEffort("gpt-5"));
  EXPECT_FALSE(KeyedModel::takesEffort("claude-opus-99999999999999999999999"));
  EXPECT_FALSE(KeyedModel::takesEffort("claude-opus-5\u0665"));  // a digit that does not read as a number
}

TEST(KeyedModelJSON, NeverHoldsTheKey) {
  auto m = model(Provider::other, "local", "http://localhost:1/v1", "sk-very-secret-key");
  auto text = m.jsonObject().encode();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"baseURL":"http://localhost:1/v1","model":"local","provider":"other"})");
  auto back = KeyedModel::decode(m.jsonObject());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key, "");
  EXPECT_EQ(back->model, "local");

  // A form written with the key still reads, so that the key can move to its own file.
  auto old = KeyedModel::decode(*JSONValue::decode(R"({"provider":"openai","model":"g","baseURL":"","key":"sk-1"})"));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->key, "sk-1");
  EXPECT_FALSE(KeyedModel::decode(*JSONValue::decode(R"({"provider":"mistral","model":"g","baseURL":""})")));
  EXPECT_FALSE(KeyedModel::decode(*JSONValue::decode(R"({"provider":"openai","model":"g"})")));
  EXPECT_FALSE(KeyedModel::decode(*JSONValue::decode(R"({"provider":"openai","model":1,"baseURL":""})")));
}

}  // namespace
}  // namespace keyed_model_test
}  // namespace vesk
