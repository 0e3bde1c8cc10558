/*
 * Gets conversation summaries by running a shell script and parsing what it prints. list() builds
 * the script, hands it to the runner the caller chose and parses the returned text. Both runners
 * turn a run that went wrong into one ScriptRunError sentence, and a failed exit goes through
 * failure(), which adds the shell's first error line.
 */
#include "VeskCore/conversations/conversation_listing.h"

#include <fmt/format.h>

#include "VeskCore/conversations/conversation_scripts.h"
#include "VeskCore/core/process_run.h"
#include "VeskCore/core/utf8_text.h"

namespace vesk {

namespace {

// The first line of what the shell said on standard error, for the error sentence.
std::string firstLine(const std::string& errors) {
  auto line = errors.substr(0, errors.find('\n'));
  // The cut counts bytes and can split a character, such as a three-byte one starting at the 300th
  // byte, so the repair must come after it.
  if (line.size() > 300) line.resize(300);
  return utf8::repaired(line);
}

tl::expected<std::string, ScriptRunError> failure(int status, const std::string& errors) {
  std::string message = fmt::format("The conversation script failed with status {}.", status);
  if (auto line = firstLine(errors); !line.empty()) message += " " + line;
  return tl::unexpected(ScriptRunError{message});
}

}  // namespace

tl::expected<std::string, ScriptRunError> LocalScriptRunner::run(const std::string& script) {
  ProcessCommand command{options_.shell, {"-s"}, options_.environment, std::nullopt};
  ProcessRunOptions run;
  run.input = script;
  run.timeout = options_.timeout;
  run.outputLimit = options_.outputLimit;
  auto ran = ProcessRun::wait(command, run);
  if (!ran) return tl::unexpected(ScriptRunError{"The conversation script did not start: " + ran.error().description()});
  // Timeout and size are tested before the exit status, so a run that hit either limit is reported
  // by that cause, not by its status.
  if (ran->timedOut) {
    return tl::unexpected(ScriptRunError{fmt::format("The conversation script did not finish in {} seconds.", options_.timeout)});
  }
  // Output of exactly outputLimit bytes passes; by default that is 67108864, and one byte more is
  // an error.
  if (static_cast<std::int64_t>(ran->output.size()) > options_.outputLimit) {
    return tl::unexpected(ScriptRunError{fmt::format("The conversation script printed more than {} bytes.", options_.outputLimit)});
  }
  if (!ran->exit.succeeded()) return failure(ran->exit.code, ran->errors);
  return std::move(ran->output);
}

tl::expected<std::string, ScriptRunError> ServerScriptRunner::run(const std::string& script) {
  auto result = server_->run("sh -s", script, timeout_);
  if (!result) return tl::unexpected(ScriptRunError{"The server did not run the conversation script."});
  if (result->status != 0) return failure(result->status, result->errors);
  return std::move(result->output);
}

namespace Conversations {

tl::expected<std::vector<ConversationSummary>, ScriptRunError> list(ScriptRunner& runner, const ListingOptions& options) {
  auto starts = runner.run(listingScript(options.limit, options.maximumBytes));
  if (!starts) return tl::unexpected(starts.error());
  // The destination takes no part in the script; it is only handed to the parser.
  return parseListing(*starts, options.destination);
}

}  // namespace Conversations

}  // namespace vesk
