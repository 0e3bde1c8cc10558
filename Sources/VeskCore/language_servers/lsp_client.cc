#include "VeskCore/language_servers/lsp_client.h"

#include <signal.h>

#include <array>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "VeskCore/core/capped_log.h"
#include "VeskCore/core/child_process.h"
#include "VeskCore/core/platform/process_events.h"
#include "VeskCore/language_servers/lsp_events.h"
#include "VeskCore/language_servers/lsp_messages.h"
#include "VeskCore/language_servers/lsp_mirror_paths.h"
#include "VeskCore/languages/language_catalog.h"

extern char** environ;

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;
using Object = JSONValue::Object;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr std::size_t kReadBlock = 65536;

Clock::duration seconds(double value) {
  if (!(value > 0)) return Clock::duration::zero();
  if (value > 1e9) value = 1e9;  // far enough; keeps the conversion in range
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// The caller's environment with PATH replaced.
std::map<std::string, std::string> environmentWithPath(const std::string& path) {
  std::map<std::string, std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view line(*entry);
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    out.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
  }
  out["PATH"] = path;
  return out;
}

}  // namespace

std::string LSPClientError::description() const {
  switch (kind) {
    case Kind::framing:
      return framing ? framing->description() : std::string("The language server sent a message that could not be read.");
    case Kind::unreadInput:
      return fmt::format("The language server stopped reading: {} bytes of messages were waiting for it.", unsentBytes);
  }
  return "The language server failed.";
}

// The client's state. Everything below the process fields is touched only on
// `queue`, but `errors`, which belongs to `logs`.
struct LSPClient::Core : std::enable_shared_from_this<LSPClient::Core> {
  struct Pending {
    Answer answer;
    std::unique_ptr<asio::steady_timer> timer;
  };

  Core(Launch l, Limits m)
      : launch(std::move(l)),
        limits(m),
        queue(asio::make_strand(LSPEvents::context())),
        logs(asio::make_strand(LSPEvents::context())),
        framer(limits.framing) {}

  const Launch launch;
  const Limits limits;
  Strand queue;
  Strand logs;

  // Set by start() on the caller's thread; read by stopNow() and processIdentifier().
  mutable std::mutex processMutex;
  std::shared_ptr<ChildProcess> process;
  bool started = false;

  std::optional<asio::posix::stream_descriptor> input, output;
  bool inputOpen = false;  // new messages may be written
  std::deque<std::shared_ptr<const std::string>> unsent;
  std::size_t unsentBytes = 0;
  bool writing = false;
  std::array<char, kReadBlock> readBuffer{};
  LSPFramer framer;
  std::int64_t nextID = 1;
  std::map<std::int64_t, Pending> pending;
  bool exited = false;
  bool processEnded = false;
  bool outputEnded = true;
  bool failed = false;
  bool released = false;
  std::unique_ptr<asio::steady_timer> drain;
  NotificationHandler onNotification;
  std::function<void()> onExit;
  std::function<void(const LSPClientError&)> onFailure;

  // On `logs` only.
  std::optional<asio::posix::stream_descriptor> errors;
  std::array<char, kReadBlock> errorBuffer{};

  std::shared_ptr<ChildProcess> child() const {
    std::lock_guard lock(processMutex);
    return process;
  }

  // --- reading ---

  void begin(UniqueFd in, UniqueFd out) {
    if (released) return;
    auto& context = LSPEvents::context();
    if (in) {
      input.emplace(context, in.release());
      inputOpen = true;
    }
    if (out) {
      output.emplace(context, out.release());
      outputEnded = false;
      readOutput();
    }
  }

  void readOutput() {
    output->async_read_some(asio::buffer(readBuffer),
                            asio::bind_executor(queue, [self = shared_from_this()](const asio::error_code& error,
                                                                                  std::size_t count) {
                              if (count > 0 && self->output) self->receive(std::string_view(self->readBuffer.data(), count));
                              if (error || !self->output) return self->outputClosed();
                              self->readOutput();
                            }));
  }

  void beginLog(UniqueFd err) {
    errors.emplace(LSPEvents::context(), err.release());
    readLog();
  }

  void readLog() {
    errors->async_read_some(asio::buffer(errorBuffer),
                            asio::bind_executor(logs, [self = shared_from_this()](const asio::error_code& error,
                                                                                 std::size_t count) {
                              if (count > 0 && self->launch.log) {
                                CappedLog::append(std::string_view(self->errorBuffer.data(), count), *self->launch.log,
                                                  self->limits.logLimit);
                              }
                              if (error || !self->errors) {
                                self->errors.reset();
                                return;
                              }
                              self->readLog();
                            }));
  }

  void receive(std::string_view chunk) {
    for (std::string& body : framer.feed(chunk)) {
      auto message = JSONValue::decode(body);
      if (!message) continue;  // not JSON: dropped
      if (launch.remoteMap) LSPMirrorPaths::inbound(*message, *launch.remoteMap);
      handle(*message);
      if (released || exited) break;
    }
    if (framer.failure()) fail(LSPClientError{LSPClientError::Kind::framing, framer.failure(), 0});
  }

  void handle(const JSONValue& message) {
    if (message.kind() != JSONValue::Kind::object) return;
    const JSONValue* params = message["params"];
    if (const std::string* method = LSP::string(&message, "method")) {
      if (const JSONValue* id = message["id"]) return answerServer(*method, *id, params);
      if (onNotification) {
        std::optional<JSONValue> given;
        if (params) given = *params;
        onNotification(*method, given);
      }
      return;
    }
    auto id = LSP::integer(&message, "id");
    if (!id) return;
    auto entry = pending.find(*id);
    if (entry == pending.end()) return;
    Pending answered = std::move(entry->second);
    pending.erase(entry);
    if (answered.timer) answered.timer->cancel();
    if (message["error"]) return answered.answer(std::nullopt);
    const JSONValue* result = message["result"];
    answered.answer(result ? *result : JSONValue());
  }

  void answerServer(const std::string& method, const JSONValue& id, const JSONValue* params) {
    JSONValue result;
    if (method == "workspace/configuration") {
      JSONValue::Array nulls;
      if (const JSONValue* items = params ? (*params)["items"] : nullptr) {
        if (const auto* list = items->arrayValue()) nulls.resize(list->size());
      }
      result = std::move(nulls);
    } else if (method == "workspace/workspaceFolders") {
      std::string_view folder = launch.directory;
      while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
      Object entry;
      entry["uri"] = LSP::uri(launch.directory);
      entry["name"] = std::string(LanguageCatalog::lastPathComponent(folder));
      result = JSONValue::Array{JSONValue(std::move(entry))};
    }
    Object answer;
    answer["jsonrpc"] = "2.0";
    answer["id"] = id;
    answer["result"] = std::move(result);
    write(std::move(answer));
  }

  // --- writing ---

  void write(JSONValue message) {
    if (!inputOpen || !input) return;
    if (launch.remoteMap) LSPMirrorPaths::outbound(message, *launch.remoteMap);
    auto text = message.encode(JSONWriteOptions{.pretty = false, .escapeSlashes = true});
    if (!text) return;  // a value that cannot be written: the message is lost
    auto framed = std::make_shared<const std::string>(LSPFramer::frame(*text));
    if (unsentBytes + framed->size() > limits.maxUnsentBytes) {
      return fail(LSPClientError{LSPClientError::Kind::unreadInput, std::nullopt, unsentBytes + framed->size()});
    }
    unsentBytes += framed->size();
    unsent.push_back(std::move(framed));
    if (!writing) writeNext();
  }

  void writeNext() {
    if (!input) return;
    if (unsent.empty()) {
      writing = false;
      if (!inputOpen) input.reset();  // told to close once all was written
      return;
    }
    writing = true;
    std::shared_ptr<const std::string> bytes = unsent.front();
    asio::async_write(*input, asio::buffer(*bytes),
                      asio::bind_executor(queue, [self = shared_from_this(), bytes](const asio::error_code& error,
                                                                                   std::size_t) {
                        if (error == asio::error::broken_pipe) platform::clearPendingSigpipe();
                        if (!self->unsent.empty() && self->unsent.front() == bytes) {
                          self->unsentBytes -= bytes->size();
                          self->unsent.pop_front();
                        }
                        if (error) {
                          // A server that stopped reading is noticed through its end, not here.
                          self->writing = false;
                          self->dropInput();
                          return;
                        }
                        self->writeNext();
                      }));
  }

  // No more messages; what was handed over still goes out.
  void closeInputWhenWritten() {
    inputOpen = false;
    if (!writing) input.reset();
  }

  void dropInput() {
    inputOpen = false;
    unsent.clear();
    unsentBytes = 0;
    input.reset();
  }

  // --- requests ---

  void send(const std::string& method, JSONValue params, double timeout, const std::shared_ptr<RequestToken>& token,
            Answer answer) {
    if (exited) return answer(std::nullopt);
    const std::int64_t id = nextID++;
    if (token) token->sent.store(id);
    auto timer = std::make_unique<asio::steady_timer>(queue, seconds(timeout));
    timer->async_wait([self = shared_from_this(), id](const asio::error_code& error) {
      if (error) return;
      auto entry = self->pending.find(id);
      if (entry == self->pending.end()) return;
      Answer late = std::move(entry->second.answer);
      self->pending.erase(entry);
      late(std::nullopt);
    });
    pending.emplace(id, Pending{std::move(answer), std::move(timer)});
    Object message;
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["method"] = method;
    message["params"] = std::move(params);
    write(std::move(message));
  }

  void sendNotification(const std::string& method, JSONValue params) {
    Object message;
    message["jsonrpc"] = "2.0";
    message["method"] = method;
    message["params"] = std::move(params);
    write(std::move(message));
  }

  void answerAllAbsent() {
    auto answers = std::move(pending);
    pending.clear();
    for (auto& [id, entry] : answers) {
      if (entry.timer) entry.timer->cancel();
      entry.answer(std::nullopt);
    }
  }

  // --- the end ---

  void outputClosed() {
    outputEnded = true;
    output.reset();
    if (processEnded) didExit();
  }

  void processHasEnded() {
    processEnded = true;
    if (outputEnded) return didExit();
    // Whatever the server wrote is in the pipe already; only a descendant
    // holding it open keeps it from ending.
    drain = std::make_unique<asio::steady_timer>(queue, seconds(limits.drainAfterExit));
    drain->async_wait([self = shared_from_this()](const asio::error_code& error) {
      if (!error) self->didExit();
    });
  }

  void didExit() {
    if (exited) return;
    exited = true;
    if (drain) drain->cancel();
    dropInput();
    output.reset();
    outputEnded = true;
    answerAllAbsent();
    if (onExit) onExit();
  }

  // A server past a limit: reported, then stopped without further talk.
  void fail(const LSPClientError& error) {
    if (failed || exited || released) return;
    failed = true;
    if (onFailure) onFailure(error);
    output.reset();
    outputEnded = true;
    dropInput();
    terminate();
  }

  // SIGTERM now and SIGKILL after the limit, each skipped once the process was reaped.
  void terminate() {
    auto proc = child();
    if (!proc || proc->hasEnded() || proc->pid() <= 1) return;
    proc->signal(SIGTERM);
    auto timer = std::make_shared<asio::steady_timer>(queue, seconds(limits.killAfter));
    timer->async_wait([proc, timer](const asio::error_code& error) {
      if (!error && !proc->hasEnded()) proc->signal(SIGKILL);
    });
  }

  void stopSequence() {
    std::weak_ptr<Core> weak = weak_from_this();
    send("shutdown", JSONValue(), limits.shutdownTimeout, nullptr, [weak](std::optional<JSONValue>) {
      auto self = weak.lock();
      if (!self) return;
      self->sendNotification("exit", JSONValue());
      auto grace = std::make_shared<asio::steady_timer>(self->queue, seconds(self->limits.exitGrace));
      grace->async_wait([self, grace](const asio::error_code& error) {
        if (error) return;
        self->closeInputWhenWritten();
        self->terminate();
      });
    });
  }

  // The owner is gone: no callback may run any more.
  void release() {
    released = true;
    onNotification = nullptr;
    onExit = nullptr;
    onFailure = nullptr;
    output.reset();
    outputEnded = true;
    dropInput();
    if (drain) drain->cancel();
    answerAllAbsent();
    asio::post(logs, [self = shared_from_this()] { self->errors.reset(); });
  }
};

LSPClient::LSPClient(Launch launch, Limits limits) : core_(std::make_shared<Core>(std::move(launch), limits)) {}

LSPClient::~LSPClient() {
  auto core = core_;
  if (core->queue.running_in_this_thread()) {
    core->release();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  asio::post(core->queue, [core, &done] {
    core->release();
    done.set_value();
  });
  finished.wait();
}

tl::expected<void, SystemError> LSPClient::start() {
  {
    std::lock_guard lock(core_->processMutex);
    if (core_->started) return tl::unexpected(SystemError{"start", core_->launch.executable, EALREADY});
  }
  const Launch& launch = core_->launch;
  ProcessCommand command;
  command.executable = launch.executable;
  command.arguments = launch.arguments;
  command.directory = launch.directory;
  if (launch.path) command.environment = environmentWithPath(*launch.path);
  ChildStreams streams;
  streams.input = ChildStream::pipe();
  streams.output = ChildStream::pipe();
  streams.errors = launch.log ? ChildStream::pipe() : ChildStream::null();
  auto spawned = ChildProcess::spawn(command, streams);
  if (!spawned) return tl::unexpected(spawned.error());

  UniqueFd in = spawned->takeInput();
  UniqueFd out = spawned->takeOutput();
  UniqueFd err = spawned->takeErrors();
  auto process = std::make_shared<ChildProcess>(std::move(*spawned));
  {
    std::lock_guard lock(core_->processMutex);
    core_->process = process;
    core_->started = true;
  }
  // Posted before any message the caller sends after this returns.
  asio::post(core_->queue, [core = core_, in = std::move(in), out = std::move(out)]() mutable {
    core->begin(std::move(in), std::move(out));
  });
  if (err) asio::post(core_->logs, [core = core_, err = std::move(err)]() mutable { core->beginLog(std::move(err)); });
  std::weak_ptr<Core> weak = core_;
  process->whenEnded([weak](ProcessExit) {
    if (auto core = weak.lock()) asio::post(core->queue, [core] { core->processHasEnded(); });
  });
  return {};
}

void LSPClient::notify(std::string method, JSONValue params) {
  asio::post(core_->queue, [core = core_, method = std::move(method), params = std::move(params)]() mutable {
    core->sendNotification(method, std::move(params));
  });
}

void LSPClient::request(std::string method, JSONValue params, double timeout, std::shared_ptr<RequestToken> token,
                        Answer answer) {
  asio::post(core_->queue, [core = core_, method = std::move(method), params = std::move(params), timeout,
                            token = std::move(token), answer = std::move(answer)]() mutable {
    core->send(method, std::move(params), timeout, token, std::move(answer));
  });
}

void LSPClient::cancel(const std::shared_ptr<RequestToken>& token) {
  if (!token) return;
  asio::post(core_->queue, [core = core_, token] {
    auto id = token->id();
    if (!id || !core->pending.contains(*id)) return;
    Object params;
    params["id"] = *id;
    core->sendNotification("$/cancelRequest", std::move(params));
  });
}

void LSPClient::stop() {
  asio::post(core_->queue, [core = core_] { core->stopSequence(); });
}

void LSPClient::stopNow(const std::vector<const LSPClient*>& clients, double wait) {
  std::vector<std::shared_ptr<ChildProcess>> running;
  for (const LSPClient* client : clients) {
    if (!client) continue;
    auto process = client->core_->child();
    if (process && !process->hasEnded() && process->pid() > 1) running.push_back(std::move(process));
  }
  for (const auto& process : running) process->signal(SIGTERM);
  const auto deadline = Clock::now() + seconds(wait);
  while (Clock::now() < deadline) {
    bool allEnded = true;
    for (const auto& process : running) allEnded = allEnded && process->hasEnded();
    if (allEnded) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const auto& process : running) {
    if (!process->hasEnded()) process->signal(SIGKILL);
  }
}

std::optional<pid_t> LSPClient::processIdentifier() const {
  auto process = core_->child();
  if (!process) return std::nullopt;
  return process->pid();
}

void LSPClient::setOnNotification(NotificationHandler handler) {
  asio::post(core_->queue, [core = core_, handler = std::move(handler)]() mutable {
    if (!core->released) core->onNotification = std::move(handler);
  });
}

void LSPClient::setOnExit(std::function<void()> handler) {
  asio::post(core_->queue, [core = core_, handler = std::move(handler)]() mutable {
    if (!core->released) core->onExit = std::move(handler);
  });
}

void LSPClient::setOnFailure(std::function<void(const LSPClientError&)> handler) {
  asio::post(core_->queue, [core = core_, handler = std::move(handler)]() mutable {
    if (!core->released) core->onFailure = std::move(handler);
  });
}

}  // namespace vesk
