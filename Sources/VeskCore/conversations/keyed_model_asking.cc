/*
 * Asks a model one question and sorts the outcome. ask() makes sure the model is complete and
 * builds the request; send() performs it and turns the response into text or a failure. Failure
 * messages from the exchange or the service pass through model.redacted() before they are
 * returned.
 */
#include "VeskCore/conversations/keyed_model_asking.h"

namespace vesk::KeyedModelAsking {

tl::expected<std::optional<std::string>, KeyedModelAskingFailure> send(const KeyedModel& model,
                                                                       const HTTPRequest& request,
                                                                       const HTTPExchangeOptions& options) {
  using Kind = KeyedModelAskingFailure::Kind;
  auto response = HTTPExchange::send(request, options);
  if (!response) {
    // An answer that was too long is also reported as `transport`; only a refusal keeps its own
    // kind. The status is 0 because no usable response exists.
    Kind kind = response.error().kind == HTTPExchangeFailure::Kind::refused ? Kind::refused : Kind::transport;
    return tl::unexpected(KeyedModelAskingFailure{kind, 0, model.redacted(response.error().description())});
  }
  // Redirects are not followed, so a 3xx ends here as a failure too.
  if (response->status < 200 || response->status >= 300) {
    // A service may echo what it was sent; its words never carry the key on.
    return tl::unexpected(KeyedModelAskingFailure{Kind::status, response->status,
                                                  model.redacted(KeyedModel::problem(response->status, response->body))});
  }
  // An empty optional is still a success: the service answered, but with a refusal, another shape
  // or no text.
  return model.answer(response->body);
}

tl::expected<std::optional<std::string>, KeyedModelAskingFailure> ask(const KeyedModel& model,
                                                                      std::string_view instructions,
                                                                      std::string_view input,
                                                                      const HTTPExchangeOptions& options) {
  if (!model.isComplete()) {
    // An address problem is named first; without one, the name or the key must be what is missing.
    std::string message = model.endpointProblem().value_or("The model needs a name and a key.");
    return tl::unexpected(KeyedModelAskingFailure{KeyedModelAskingFailure::Kind::incomplete, 0, std::move(message)});
  }
  auto request = model.request(instructions, input);
  if (!request) {
    return tl::unexpected(KeyedModelAskingFailure{KeyedModelAskingFailure::Kind::incomplete, 0,
                                                  model.endpointProblem().value_or("The model has no address.")});
  }
  return send(model, *request, options);
}

}  // namespace vesk::KeyedModelAsking
