// Running the conversation scripts and listing conversations end to end,
// here or on a server. The caller passes the ScriptRunner that says where:
// LocalScriptRunner runs `sh -s` on this machine, ServerScriptRunner hands the
// script to a server connection. Blocking; any thread but the process event
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/conversations/conversation_summary.h"
#include "VeskCore/core/remote_servers.h"

namespace vesk {

// Why a script gave no output to read; description() is the sentence shown.
struct ScriptRunError {
  std::string message;
  const std::string& description() const { return message; }
  bool operator==(const ScriptRunError&) const = default;
};

class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  // The script's standard output; an error when it could not run, did not
  // finish in time, said too much or failed.
  virtual tl::expected<std::string, ScriptRunError> run(const std::string& script) = 0;
};

struct LocalScriptOptions {
  std::string shell = "/bin/sh";  // run as `shell -s` with the script on standard input
  double timeout = 60;            // seconds
  std::int64_t outputLimit = std::int64_t{64} << 20;
  // The shell's whole environment; absent: this process's.
  std::optional<std::map<std::string, std::string>> environment;
};

class LocalScriptRunner : public ScriptRunner {
 public:
  explicit LocalScriptRunner(LocalScriptOptions options = {}) : options_(std::move(options)) {}
  tl::expected<std::string, ScriptRunError> run(const std::string& script) override;

 private:
  LocalScriptOptions options_;
};

class ServerScriptRunner : public ScriptRunner {
 public:
  ServerScriptRunner(std::shared_ptr<RemoteServer> server, double timeout = 60)
      : server_(std::move(server)), timeout_(timeout) {}
  // Runs `sh -s` on the server with the script on standard input.
  tl::expected<std::string, ScriptRunError> run(const std::string& script) override;

 private:
  std::shared_ptr<RemoteServer> server_;
  double timeout_;
};

struct ListingOptions {
  std::int64_t limit = 50;             // newest transcripts per agent
  std::int64_t maximumBytes = 65536;   // of each transcript's opening lines
  std::optional<std::string> destination;  // carried into every summary
};

namespace Conversations {

// The summaries of each agent's newest transcripts, newest first, from one
// run of the listing script (discovery and starts together, so a server is
// asked once).
tl::expected<std::vector<ConversationSummary>, ScriptRunError> list(ScriptRunner& runner,
                                                                    const ListingOptions& options = {});

}  // namespace Conversations

}  // namespace vesk
