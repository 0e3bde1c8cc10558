// Asking a keyed model for a title: its request sent with libcurl and the
// answer read, or the failure as one line with the key redacted. Blocks the
// calling thread for at most the request's time-out; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "VeskCore/conversations/http_exchange.h"
#include "VeskCore/conversations/keyed_model.h"

namespace vesk {

struct KeyedModelAskingFailure {
  enum class Kind {
    incomplete,  // no model name, key or usable address
    refused,     // the request may not be sent
    transport,   // no answer came
    status,      // the service answered with a failure status
  };
  Kind kind = Kind::transport;
  long status = 0;      // for status
  std::string message;  // never holds the key

  const std::string& description() const { return message; }
};

namespace KeyedModelAsking {

// Sends a request the model built (the caller may have changed it) and reads
// the answer: the text, or nothing for a refusal or an answer without text.
tl::expected<std::optional<std::string>, KeyedModelAskingFailure> send(const KeyedModel& model,
                                                                       const HTTPRequest& request,
                                                                       const HTTPExchangeOptions& options = {});

// Builds the request for one instruction and one input and sends it.
tl::expected<std::optional<std::string>, KeyedModelAskingFailure> ask(const KeyedModel& model,
                                                                      std::string_view instructions,
                                                                      std::string_view input,
                                                                      const HTTPExchangeOptions& options = {});

}  // namespace KeyedModelAsking

}  // namespace vesk
