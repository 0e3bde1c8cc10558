// Title requests sent through libcurl to a stub server on 127.0.0.1 that
// speaks both kinds of request: Anthropic's messages and chat completions.
#include "VeskCore/conversations/keyed_model_asking.h"

#include <gtest/gtest.h>

#include "http_stub.h"
#include "support/expected_error.h"

namespace vesk {
namespace keyed_model_asking_test {
namespace {

using Provider = KeyedModel::Provider;
using Kind = KeyedModelAskingFailure::Kind;

// A distinctive text, so the tests can search error descriptions for it and see that the key does
// not leak into them.
constexpr const char* kKey = "sk-stub-secret-key";

// One stubbed answer and what send() must make of it. When both text and failure are empty, the
// request must succeed and yet hold no text, which is how a refusal by the model is reported.
struct AskCase {
  const char* name;
  Provider provider;
  test::StubAnswer answer;
  std::optional<std::string> text;      // the answer read, when the request succeeds
  std::optional<Kind> failure;          // else the failure
  std::string message;                  // and its text
};

class KeyedModelAskingStub : public testing::TestWithParam<AskCase> {};

// The model, with its request pointed at the stub (the request keeps its own path).
std::pair<KeyedModel, HTTPRequest> pointedAt(const test::StubHTTPServer& server, Provider provider) {
  KeyedModel model{provider, provider == Provider::anthropic ? "claude-haiku-5-5" : "local-model",
                   server.url("/v1"), kKey};
  auto request = model.request("Write a title", "PERSON ASKED:\nfix the grid");
  EXPECT_TRUE(request);
  // The chat request takes its address from the model, so its path is the one the model built. The
  // Anthropic request is given the stub's address by hand, and the later check of its path shows
  // that send() leaves it alone.
  if (provider == Provider::anthropic) request->url = server.url("/v1/messages");
  return {model, *request};
}

TEST_P(KeyedModelAskingStub, Answered) {
  const auto& c = GetParam();
  // The answer is read through a reference to the test parameter, which outlives the server and
  // its thread.
  test::StubHTTPServer server([&](const test::StubRequest&) { return c.answer; });
  auto [model, request] = pointedAt(server, c.provider);
  auto asked = KeyedModelAsking::send(model, request);

  if (c.failure) {
    ASSERT_FALSE(asked);
    EXPECT_EQ(test::errorOf(asked).kind, *c.failure);
    EXPECT_EQ(test::errorOf(asked).description(), c.message);
  } else {
    ASSERT_TRUE(asked) << test::errorOf(asked).description();
    // Both sides may be empty: a refusal gives a success whose value is no text, not a failure.
    EXPECT_EQ(*asked, c.text);
  }

  // What the stub was sent: the provider's path, headers and body.
  auto requests = server.requests();
  // Exactly one request, for the error answers too: a 401 or a 500 is not tried again. The
  // assertion also guards the index below.
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  auto body = JSONValue::decode(sent.body);
  ASSERT_TRUE(body);
  if (c.provider == Provider::anthropic) {
    EXPECT_EQ(sent.target, "/v1/messages");
    EXPECT_EQ(sent.header("x-api-key"), kKey);
    EXPECT_EQ(sent.header("anthropic-version"), "2026-10-21");
    // header() gives an empty string for a header that was not sent, so this checks that the key
    // travels in x-api-key alone. The chat branch checks the reverse.
    EXPECT_EQ(sent.header("authorization"), "");
    EXPECT_EQ(*(*body)["system"], JSONValue("Write a title"));
  } else {
    EXPECT_EQ(sent.target, "/v1/chat/completions");
    EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(sent.header("x-api-key"), "");
    EXPECT_EQ((*body)["messages"]->arrayValue()->size(), 2u);
  }
}

// Each provider gets a success, a 401, a 500 and a refusal. A failure's text is the status code
// followed by the message in the error JSON. When the body is not JSON, the usual phrase for the
// code is used, so a 500 reads "Internal Server Error" although the stub's own status line says
// "Stub". In ChatUnauthorized the server echoes the key, and the expected text has "<redacted>" in
// its place.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyedModelAskingStub,
    testing::Values(
        AskCase{"AnthropicSuccess", Provider::anthropic,
                {200, R"({"content":[{"type":"text","text":"Grid layout fix"}],"stop_reason":"end_turn"})"},
                "Grid layout fix", std::nullopt, ""},
        AskCase{"ChatSuccess", Provider::other, {200, R"({"choices":[{"message":{"content":"Grid layout fix"}}]})"},
                "Grid layout fix", std::nullopt, ""},
        AskCase{"AnthropicUnauthorized", Provider::anthropic,
                {401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"},
                std::nullopt, Kind::status, "401: invalid x-api-key"},
        AskCase{"ChatUnauthorized", Provider::other,
                {401, R"({"error":{"message":"Incorrect API key provided: sk-stub-secret-key."}})"}, std::nullopt,
                Kind::status, "401: Incorrect API key provided: <redacted>."},
        AskCase{"AnthropicServerErrorNotJSON", Provider::anthropic, {500, "<html><body>Bad things</body></html>"},
                std::nullopt, Kind::status, "500: Internal Server Error"},
        AskCase{"ChatServerErrorNotJSON", Provider::other, {500, "upstream exploded"}, std::nullopt, Kind::status,
                "500: Internal Server Error"},
        AskCase{"AnthropicRefusal", Provider::anthropic,
                {200, R"({"content":[{"type":"text","text":"I can't"}],"stop_reason":"refusal"})"}, std::nullopt,
                std::nullopt, ""},
        AskCase{"ChatRefusal", Provider::other,
                {200, R"({"choices":[{"message":{"content":null,"refusal":"I can't help with that."}}]})"},
                std::nullopt, std::nullopt, ""}),
    [](const testing::TestParamInfo<AskCase>& c) { return std::string(c.param.name); });

// ask() builds the request and sends it in one call. The text comes back just as the model wrote
// it, so the "Title:" prefix, the quotes and the full stop are still there for the caller to deal
// with.
TEST(KeyedModelAsking, WholeRoundThroughAsk) {
  test::StubHTTPServer server([](const test::StubRequest&) {
    return test::StubAnswer{200, R"({"choices":[{"message":{"content":"Title: \"Fix the grid.\""}}]})"};
  });
  KeyedModel model{Provider::other, "local", server.url("/v1/"), kKey};
  auto asked = KeyedModelAsking::ask(model, "i", "x");
  ASSERT_TRUE(asked) << test::errorOf(asked).description();
  EXPECT_EQ(*asked, "Title: \"Fix the grid.\"");
}

TEST(KeyedModelAsking, NothingLeavesForAnIncompleteModel) {
  KeyedModel plain{Provider::other, "local", "http://llm.example.net/v1", kKey};
  auto asked = KeyedModelAsking::ask(plain, "i", "x");
  ASSERT_FALSE(asked);
  EXPECT_EQ(test::errorOf(asked).kind, Kind::incomplete);
  EXPECT_EQ(test::errorOf(asked).description(), "Plain http is only for this machine; use an https address.");

  // A key of white space counts as no key. The same provider, model name and empty address with a
  // real key do build a request in the next test, so the blank key is what makes this one
  // incomplete.
  KeyedModel keyless{Provider::openai, "gpt-5", "", " "};
  EXPECT_EQ(test::errorOf(KeyedModelAsking::ask(keyless, "i", "x")).kind, Kind::incomplete);
}

// send() checks the request it is handed, even when the model that built it was complete, because
// a caller can change the address and headers in between.
TEST(KeyedModelAsking, RequestsThatMayNotGo) {
  KeyedModel model{Provider::openai, "gpt-5", "", kKey};
  auto request = *model.request("i", "x");
  // A request changed to plain http elsewhere is refused before anything is sent.
  request.url = "http://api.example.net/v1/chat/completions";
  auto sent = KeyedModelAsking::send(model, request);
  ASSERT_FALSE(sent);
  EXPECT_EQ(test::errorOf(sent).kind, Kind::refused);
  EXPECT_EQ(test::errorOf(sent).description().find(kKey), std::string::npos);

  // Plain http to this machine is accepted elsewhere in these tests, so here the header is the
  // reason: a line break in its value would start a second header on the wire. The kind is
  // refused, not transport, so no connection was tried.
  request.url = "http://127.0.0.1:9/v1";
  request.setHeader("x-extra", "a\r\nInjected: yes");
  EXPECT_EQ(test::errorOf(KeyedModelAsking::send(model, request)).kind, Kind::refused);
  request.url = "file:///etc/passwd";
  EXPECT_EQ(test::errorOf(KeyedModelAsking::send(model, request)).kind, Kind::refused);
}

TEST(KeyedModelAsking, TransportFailures) {
  // Only /silent is left without an answer. Other paths get 200000 bytes, far above the limit set
  // below.
  test::StubHTTPServer server([](const test::StubRequest& request) {
    if (request.target == "/silent") return test::StubAnswer{200, "", true};
    return test::StubAnswer{200, std::string(200000, 'x')};
  });
  KeyedModel model{Provider::other, "local", server.url("/v1"), kKey};
  auto request = *model.request("i", "x");

  // TLS is checked: the stub speaks no TLS, so an https request to it fails.
  auto secure = request;
  // The port is whatever follows the last colon of the stub's address, so the https address
  // reaches the same listener. The stub hangs up on the TLS greeting, and the time-out of ten
  // seconds is just an upper bound.
  secure.url = "https://127.0.0.1:" + server.url("").substr(server.url("").rfind(':') + 1) + "/v1";
  secure.timeout = std::chrono::seconds(10);
  auto failed = KeyedModelAsking::send(model, secure);
  ASSERT_FALSE(failed);
  EXPECT_EQ(test::errorOf(failed).kind, Kind::transport);

  HTTPExchangeOptions small;
  small.maximumResponseBytes = 1000;
  // The limit is an option of HTTPExchange, so this step calls it directly. A body of 200000 bytes
  // against a limit of 1000 must fail as tooLarge, not come back cut short.
  auto large = HTTPExchange::send(request, small);
  ASSERT_FALSE(large);
  EXPECT_EQ(test::errorOf(large).kind, HTTPExchangeFailure::Kind::tooLarge);

  auto silent = request;
  silent.url = server.url("/silent");
  // The stub holds the connection open, so this time-out is what ends the wait. It is reported
  // with the same kind as the failed TLS connection.
  silent.timeout = std::chrono::milliseconds(200);
  auto timedOut = KeyedModelAsking::send(model, silent);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(test::errorOf(timedOut).kind, Kind::transport);
  EXPECT_EQ(test::errorOf(timedOut).description().find(kKey), std::string::npos);
}

}  // namespace
}  // namespace keyed_model_asking_test
}  // namespace vesk
