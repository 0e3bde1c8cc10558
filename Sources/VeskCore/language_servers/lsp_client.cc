#include "VeskCore/language_servers/lsp_client.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "VeskCore/core/capped_log.h"
#include "VeskCore/core/child_process.h"
#include "VeskCore/core/environment.h"
#include "VeskCore/core/platform/process_events.h"
#include "VeskCore/language_servers/lsp_messages.h"
#include "VeskCore/language_servers/lsp_mirror_paths.h"
#include "VeskCore/languages/language_catalog.h"

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;
using Object = JSONValue::Object;

constexpr std::size_t kReadBlock = 65536;

Clock::duration seconds(double value) {
  if (!(value > 0)) return Clock::duration::zero();
  if (value > 1e9) value = 1e9;  // far enough; keeps the conversion in range
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// The caller's environment with PATH replaced.
std::map<std::string, std::string> environmentWithPath(const std::string& path) {
  std::map<std::string, std::string> out = processEnvironment();
  out["PATH"] = path;
  return out;
}

// The client whose thread this is, if it is one.
thread_local const void* tClientThread = nullptr;

// One write to the server's input on any thread. SIGPIPE is held back, so
// that a server gone makes the write fail with EPIPE instead of ending the app.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipeOnly, old;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  ssize_t written;
  do {
    written = ::write(fd, data, size);
  } while (written < 0 && errno == EINTR);
  const int error = errno;
  if (written < 0 && error == EPIPE && !sigismember(&old, SIGPIPE)) platform::clearPendingSigpipe();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return written;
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

// The client's state and its thread. What callers on other threads touch is
// under `mutex`: the ids, the pending requests and their deadlines, the
// server's input, which they write to themselves, and the place of the one
// that reads the server's output. Everything else belongs to the client's
// thread, which runs the time-outs and calls every callback, and reads the
// output while no waiting caller does.
struct LSPClient::Core : std::enable_shared_from_this<LSPClient::Core> {
  struct Pending {
    Answer answer;
    Clock::time_point deadline;
  };

  // A caller of the waiting request().
  struct Waiter {
    std::optional<JSONValue> answer;
    bool done = false;
    bool reading = false;     // holds the reader's place: woken through `wake` when answered by another
    std::uint64_t after = 0;  // how many handed-over messages come before the answer
  };

  // The server's output, held by whoever reads it, so that neither closes it
  // under the other, and the epoll set through which the client's thread
  // watches it while no caller reads.
  struct Output {
    UniqueFd pipe;
    UniqueFd watch;
  };

  enum class Reader { none, thread, caller };

  Core(Launch l, Limits m)
      : launch(std::move(l)), limits(m), work(asio::make_work_guard(context)), timeouts(context), framer(limits.framing) {}

  const Launch launch;
  const Limits limits;
  asio::io_context context{1};
  // Keeps the thread serving until the owner lets go.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  // --- shared, under `mutex` ---
  std::mutex mutex;
  std::shared_ptr<ChildProcess> process;
  bool started = false;
  std::int64_t nextID = 1;
  std::map<std::int64_t, Pending> pending;
  std::set<std::pair<Clock::time_point, std::int64_t>> deadlines;
  Clock::time_point armedFor = Clock::time_point::max();  // the earliest deadline the timer is set for
  bool exited = false;
  UniqueFd input;          // non-blocking; closed when the server ends, is stopped or fails
  bool inputOpen = false;  // new messages may be written
  // Messages waiting, in order, for a full pipe to drain, each with the
  // place of its next byte.
  struct Unsent {
    std::string bytes;
    std::size_t at = 0;
  };
  std::deque<Unsent> unsent;
  std::size_t unsentBytes = 0;
  bool watchingInput = false;
  std::atomic<bool> released{false};
  // Who reads the output now; absent before it is read and once it ended.
  Reader reader = Reader::none;
  std::shared_ptr<Output> reading;
  // Messages a waiting caller read for the client's thread, in order, and
  // how many were ever handed over and handled.
  std::deque<JSONValue> handedOver;
  std::uint64_t handedCount = 0;
  std::uint64_t deliveredCount = 0;
  std::condition_variable changed;  // answers, the reader's place, deliveries
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // stops a reading caller's wait

  // --- the client's thread only ---
  asio::steady_timer timeouts;
  std::optional<asio::posix::stream_descriptor> output, errors, inputWatch;
  std::array<char, kReadBlock> readBuffer{};
  std::array<char, kReadBlock> errorBuffer{};
  LSPFramer framer;
  bool ended = false;
  bool processEnded = false;
  bool outputEnded = true;
  bool failed = false;
  std::unique_ptr<asio::steady_timer> drain;
  NotificationHandler onNotification;
  std::function<void()> onExit;
  std::function<void(const LSPClientError&)> onFailure;

  bool onOwnThread() const { return tClientThread == this; }

  // The thread: serves until released and every timer it still holds has run.
  static void serve(std::shared_ptr<Core> core) {
    tClientThread = core.get();
    pthread_setname_np(pthread_self(), "vesk.lsp");
    for (;;) {
      try {
        core->context.run();
        break;
      } catch (...) {
        // A callback threw; the client goes on.
      }
    }
    tClientThread = nullptr;
  }

  std::shared_ptr<ChildProcess> child() {
    std::lock_guard lock(mutex);
    return process;
  }

  // --- reading ---

  void begin(UniqueFd out, UniqueFd err) {
    if (released) return;
    if (out) {
      ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK);
      auto source = std::make_shared<Output>();
      source->pipe = std::move(out);
      source->watch = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
      if (source->watch && !watchPipe(*source)) source->watch.reset();
      // Without a set of its own (out of descriptors) only this thread reads.
      output.emplace(context, source->watch ? source->watch.get() : source->pipe.get());
      outputEnded = false;
      {
        std::lock_guard lock(mutex);
        reading = std::move(source);
      }
      changed.notify_all();
      readOutput();
    }
    if (err) {
      errors.emplace(context, err.release());
      readLog();
    }
  }

  static bool watchPipe(const Output& source) {
    epoll_event event{};
    event.events = EPOLLIN;
    return ::epoll_ctl(source.watch.get(), EPOLL_CTL_ADD, source.pipe.get(), &event) == 0;
  }

  // Stops the thread's watch; the pipe closes when no reader holds it any more.
  void stopWatchingOutput() {
    if (output) {
      output->release();
      output.reset();
    }
    std::lock_guard lock(mutex);
    reading.reset();
  }

  // Gives the reader's place back, even when a callback throws. A caller
  // puts the pipe back in the thread's set first, under the lock, so that
  // the thread never finds it there while a caller reads.
  struct LeaveReading {
    Core& core;
    const Output* rewatch = nullptr;
    Waiter* waiter = nullptr;
    ~LeaveReading() {
      {
        std::lock_guard lock(core.mutex);
        if (rewatch) watchPipe(*rewatch);
        if (waiter) waiter->reading = false;
        core.reader = Reader::none;
      }
      core.changed.notify_all();
    }
  };

  // Waits for output, then reads what is there, unless a waiting caller
  // reads (it took the pipe out of the set and puts it back when done). A
  // read that does not fill the buffer has emptied the pipe, so the next
  // step is the wait again, with no read that only finds the pipe empty.
  void readOutput() {
    output->async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this()](const asio::error_code& error) {
                         if (error || !self->output) return self->outputClosed();
                         std::shared_ptr<Output> source;
                         {
                           std::lock_guard lock(self->mutex);
                           if (self->reader == Reader::none && self->reading) {
                             self->reader = Reader::thread;
                             source = self->reading;
                           }
                         }
                         if (source && !self->readAsThread(*source)) return self->outputClosed();
                         if (self->output) self->readOutput();
                       });
  }

  // False once the output ended or the client stopped reading it.
  bool readAsThread(const Output& source) {
    LeaveReading leave{*this};
    deliverHandedOver();  // what callers read before comes first
    for (;;) {
      ssize_t n = ::read(source.pipe.get(), readBuffer.data(), readBuffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      receive(std::string_view(readBuffer.data(), static_cast<std::size_t>(n)));
      if (!output) return false;
      if (static_cast<std::size_t>(n) < readBuffer.size()) return true;
    }
  }

  // Handles, on the client's thread, what waiting callers read, in order.
  void deliverHandedOver() {
    for (;;) {
      JSONValue message;
      {
        std::lock_guard lock(mutex);
        if (handedOver.empty()) return;
        message = std::move(handedOver.front());
        handedOver.pop_front();
      }
      struct Counted {
        Core& core;
        ~Counted() {
          {
            std::lock_guard lock(core.mutex);
            ++core.deliveredCount;
          }
          core.changed.notify_all();
        }
      } counted{*this};
      if (!released && !ended) handle(std::move(message));
    }
  }

  void readLog() {
    errors->async_read_some(asio::buffer(errorBuffer), [self = shared_from_this()](const asio::error_code& error,
                                                                                  std::size_t count) {
      if (count > 0 && self->launch.log) {
        CappedLog::append(std::string_view(self->errorBuffer.data(), count), *self->launch.log, self->limits.logLimit);
      }
      if (error || !self->errors) {
        self->errors.reset();
        return;
      }
      self->readLog();
    });
  }

  void receive(std::string_view chunk) {
    for (std::string& body : framer.feed(chunk)) {
      auto message = JSONValue::decode(body);
      std::string().swap(body);  // the text is let go as soon as its value is made
      if (!message) continue;   // not JSON: dropped
      if (launch.remoteMap) LSPMirrorPaths::inbound(*message, *launch.remoteMap);
      handle(std::move(*message));
      if (released || ended) break;
    }
    if (framer.failure()) fail(LSPClientError{LSPClientError::Kind::framing, framer.failure(), 0});
  }

  // The member under key, moved out of the message.
  static std::optional<JSONValue> take(Object& object, std::string_view key) {
    auto member = object.find(key);
    if (member == object.end()) return std::nullopt;
    return std::move(member->second);
  }

  // The id of a response; absent for any other message.
  static std::optional<std::int64_t> responseID(const JSONValue& message) {
    if (message.kind() != JSONValue::Kind::object || LSP::string(&message, "method")) return std::nullopt;
    return LSP::integer(&message, "id");
  }

  // A response's answer: absent for an error, null without a result.
  static std::optional<JSONValue> responseResult(JSONValue& message) {
    if (message["error"]) return std::nullopt;
    auto taken = take(*message.mutableObject(), "result");
    return taken ? std::move(*taken) : JSONValue();
  }

  void handle(JSONValue message) {
    Object* object = message.mutableObject();
    if (!object) return;
    if (const std::string* method = LSP::string(&message, "method")) {
      const std::string name = *method;
      if (const JSONValue* id = message["id"]) {
        const JSONValue* params = message["params"];
        return answerServer(name, *id, params);
      }
      if (onNotification && !released) onNotification(name, take(*object, "params"));
      return;
    }
    auto id = responseID(message);
    if (!id) return;
    std::optional<JSONValue> result = responseResult(message);
    Answer answer;
    {
      std::lock_guard lock(mutex);
      // Asked last, right before the answer starts: a client released
      // meanwhile leaves the request pending, answered absent as it lets go.
      if (released) return;
      auto entry = pending.find(*id);
      if (entry == pending.end()) return;
      answer = std::move(entry->second.answer);
      deadlines.erase({entry->second.deadline, *id});
      pending.erase(entry);
    }
    answer(std::move(result));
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

  // --- writing, on any thread ---

  void write(JSONValue message) {
    if (launch.remoteMap) LSPMirrorPaths::outbound(message, *launch.remoteMap);
    // Written after room for its header, which then goes in front: the body is never copied.
    std::string framed(LSPFramer::kHeaderRoom, ' ');
    if (!message.encodeInto(framed, JSONWriteOptions{.pretty = false, .escapeSlashes = true})) {
      return;  // a value that cannot be written: the message is lost
    }
    const std::size_t start = LSPFramer::frameInPlace(framed);
    send(std::move(framed), start);
  }

  // Writes straight to the pipe on the caller's thread; what a full pipe does
  // not take waits, in order, for the client's thread to write it.
  void send(std::string bytes, std::size_t at) {
    std::unique_lock lock(mutex);
    if (!inputOpen || !input) return;
    if (unsent.empty()) {
      ssize_t n = writeWithoutSigpipe(input.get(), bytes.data() + at, bytes.size() - at);
      if (n == static_cast<ssize_t>(bytes.size() - at)) return;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // A server that stopped reading is noticed through its end, not here.
        return dropInputLocked();
      }
      if (n > 0) at += static_cast<std::size_t>(n);
    }
    const std::size_t left = bytes.size() - at;
    if (unsentBytes + left > limits.maxUnsentBytes) {
      const std::size_t waiting = unsentBytes + left;
      dropInputLocked();
      lock.unlock();
      return post([waiting](Core& core) {
        core.fail(LSPClientError{LSPClientError::Kind::unreadInput, std::nullopt, waiting});
      });
    }
    unsentBytes += left;
    unsent.push_back(Unsent{std::move(bytes), at});
    if (watchingInput) return;
    watchingInput = true;
    lock.unlock();
    post([](Core& core) { core.watchInput(); });
  }

  // On the client's thread: waits until the pipe takes more.
  void watchInput() {
    if (!inputWatch) {
      std::lock_guard lock(mutex);
      if (!input || unsent.empty()) {
        watchingInput = false;
        return;
      }
      // Its own descriptor, so that closing the input never races the wait.
      int copy = ::fcntl(input.get(), F_DUPFD_CLOEXEC, 0);
      if (copy < 0) {
        // Out of descriptors for a moment: the bytes wait a little longer.
        auto retry = std::make_shared<asio::steady_timer>(context, std::chrono::milliseconds(50));
        retry->async_wait([self = shared_from_this(), retry](const asio::error_code& error) {
          if (!error) self->watchInput();
        });
        return;
      }
      inputWatch.emplace(context, copy);
    }
    inputWatch->async_wait(asio::posix::stream_descriptor::wait_write,
                           [self = shared_from_this()](const asio::error_code& error) { self->inputWritable(error); });
  }

  void inputWritable(const asio::error_code& error) {
    bool more = false;
    {
      std::lock_guard lock(mutex);
      while (!error && input && !unsent.empty()) {
        Unsent& front = unsent.front();
        ssize_t n = writeWithoutSigpipe(input.get(), front.bytes.data() + front.at, front.bytes.size() - front.at);
        if (n < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK) dropInputLocked();
          break;
        }
        front.at += static_cast<std::size_t>(n);
        unsentBytes -= static_cast<std::size_t>(n);
        if (front.at < front.bytes.size()) break;
        unsent.pop_front();
      }
      more = !error && input && !unsent.empty();
      if (!more) {
        watchingInput = false;
        if (!inputOpen) input.reset();  // told to close once all was written
      }
    }
    if (more) return watchInput();
    inputWatch.reset();
  }

  // No more messages; what was handed over still goes out. Client's thread.
  void closeInputWhenWritten() {
    std::lock_guard lock(mutex);
    inputOpen = false;
    if (unsent.empty()) input.reset();
  }

  void dropInputLocked() {
    inputOpen = false;
    unsent.clear();
    unsentBytes = 0;
    input.reset();
  }

  // Hands work to the client's thread. The work holds the client only weakly:
  // a client let go of never runs it.
  template <typename Task>
  void post(Task task) {
    asio::post(context, [weak = weak_from_this(), task = std::move(task)]() mutable {
      if (auto core = weak.lock()) task(*core);
    });
  }

  // --- requests, on any thread ---

  void request(const std::string& method, JSONValue params, double timeout, const std::shared_ptr<RequestToken>& token,
               Answer answer) {
    std::int64_t id = 0;
    {
      std::unique_lock lock(mutex);
      if (exited) {
        lock.unlock();
        // Answered on the client's thread, as every answer is.
        return post([answer = std::move(answer)](Core&) { answer(std::nullopt); });
      }
      id = nextID++;
      if (token) token->sent.store(id);
      const Clock::time_point deadline = Clock::now() + seconds(timeout);
      pending.emplace(id, Pending{std::move(answer), deadline});
      deadlines.emplace(deadline, id);
      // One timer serves every request; it is moved only for an earlier deadline.
      if (deadline < armedFor) {
        armedFor = deadline;
        lock.unlock();
        post([](Core& core) { core.armTimeouts(); });
      }
    }
    writeRequest(id, method, std::move(params));
  }

  void writeRequest(std::int64_t id, const std::string& method, JSONValue params) {
    Object message;
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["method"] = method;
    message["params"] = std::move(params);
    write(std::move(message));
  }

  // --- waiting requests, on any thread but the client's ---

  // The caller reads the output itself while nobody else does (it takes the
  // reader's place); otherwise it waits for the reader to answer it, or to
  // leave the place.
  std::optional<JSONValue> ask(const std::string& method, JSONValue params, double timeout,
                               const std::shared_ptr<RequestToken>& token) {
    if (onOwnThread()) return std::nullopt;
    Waiter waiter;
    const Clock::time_point deadline = Clock::now() + seconds(timeout);
    std::unique_lock lock(mutex);
    if (exited) return std::nullopt;
    const std::int64_t id = nextID++;
    if (token) token->sent.store(id);
    // No entry in `deadlines`: the caller keeps its own time.
    pending.emplace(id, Pending{[this, &waiter](std::optional<JSONValue> value) { settle(waiter, std::move(value)); },
                                deadline});
    // Should writing or reading throw, the waiter is let go only once nobody can answer it.
    struct Unwind {
      Core& core;
      std::unique_lock<std::mutex>& lock;
      Waiter& waiter;
      std::int64_t id;
      int exceptions = std::uncaught_exceptions();
      ~Unwind() {
        if (std::uncaught_exceptions() == exceptions) return;
        if (!lock.owns_lock()) lock.lock();
        if (core.pending.erase(id) == 0) core.changed.wait(lock, [&] { return waiter.done; });
      }
    } unwind{*this, lock, waiter, id};
    // The place is taken before the request goes out, so that the answer
    // never finds the client's thread watching.
    std::optional<JSONValue> toSend = std::move(params);
    auto sendOnce = [&] {
      if (toSend) writeRequest(id, method, *std::exchange(toSend, std::nullopt));
    };
    for (;;) {
      if (waiter.done) {
        changed.wait(lock, [&] { return deliveredCount >= waiter.after; });
        return std::move(waiter.answer);
      }
      // A backlog for the client's thread is left to it: the caller reads no further ahead.
      if (reader == Reader::none && reading && reading->watch && wake && handedOver.empty() &&
          Clock::now() < deadline) {
        auto source = reading;
        reader = Reader::caller;
        waiter.reading = true;
        epoll_event none{};
        ::epoll_ctl(source->watch.get(), EPOLL_CTL_DEL, source->pipe.get(), &none);
        lock.unlock();
        {
          LeaveReading leave{*this, source.get(), &waiter};
          sendOnce();
          if (!readAsCaller(*source, id, waiter, deadline)) leave.rewatch = nullptr;
        }
        lock.lock();
        continue;
      }
      if (toSend) {
        lock.unlock();
        sendOnce();
        lock.lock();
        continue;
      }
      if (Clock::now() >= deadline) {
        if (pending.erase(id) > 0) return std::nullopt;
        changed.wait(lock, [&] { return waiter.done; });  // being answered right now
        continue;
      }
      changed.wait_until(lock, deadline);
    }
  }

  // Answers a waiting caller from any thread.
  void settle(Waiter& waiter, std::optional<JSONValue> value) {
    bool poke;
    {
      std::lock_guard lock(mutex);
      waiter.answer = std::move(value);
      waiter.done = true;
      waiter.after = handedCount;
      poke = waiter.reading;
    }
    changed.notify_all();
    if (poke) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t ignored = ::write(wake.get(), &one, sizeof one);
    }
  }

  // In the reader's place, with the pipe out of the thread's set so that the
  // answer wakes only the caller: waits on the pipe until the caller's
  // answer came (or it was answered otherwise), its time is up, or messages
  // for the client's thread wait to be handled. False once the output ended.
  bool readAsCaller(const Output& source, std::int64_t id, Waiter& waiter, Clock::time_point deadline) {
    bool handed = false;
    bool open = true;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (waiter.done || !handedOver.empty()) break;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd ready[2] = {{source.pipe.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      const int count = ::poll(ready, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (count < 0 && errno != EINTR) break;
      if (count <= 0) continue;
      if (ready[1].revents) {
        std::uint64_t drained;
        [[maybe_unused]] ssize_t ignored = ::read(wake.get(), &drained, sizeof drained);
      }
      if (ready[0].revents && !(open = readPipeAsCaller(source, id, waiter, handed))) break;
    }
    if (handed) post([](Core& core) { core.deliverHandedOver(); });
    return open;
  }

  // Reads until the pipe is empty or something was handed over: the
  // caller's answer is kept, everything else handed over. False once the output ended or broke, which the
  // client's thread is told.
  bool readPipeAsCaller(const Output& source, std::int64_t id, Waiter& waiter, bool& handed) {
    for (;;) {
      ssize_t n = ::read(source.pipe.get(), readBuffer.data(), readBuffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) {
        stopCallersReading(source);
        post([](Core& core) { core.outputClosed(); });
        return false;
      }
      for (std::string& body : framer.feed(std::string_view(readBuffer.data(), static_cast<std::size_t>(n)))) {
        auto message = JSONValue::decode(body);
        std::string().swap(body);
        if (!message) continue;
        if (launch.remoteMap) LSPMirrorPaths::inbound(*message, *launch.remoteMap);
        std::lock_guard lock(mutex);
        if (responseID(*message) == id) {
          if (pending.erase(id) > 0) {
            waiter.answer = responseResult(*message);
            waiter.done = true;
            waiter.after = handedCount;
          }
        } else if (!released) {
          handedOver.push_back(std::move(*message));
          ++handedCount;
          handed = true;
        }
      }
      if (auto failure = framer.failure()) {
        stopCallersReading(source);
        post([failure = *failure](Core& core) {
          core.fail(LSPClientError{LSPClientError::Kind::framing, failure, 0});
        });
        return false;
      }
      // Once something waits for the client's thread, no more is read ahead of it.
      if (handed || static_cast<std::size_t>(n) < readBuffer.size()) return true;
    }
  }

  void stopCallersReading(const Output& source) {
    std::lock_guard lock(mutex);
    if (reading.get() == &source) reading.reset();
  }

  void notification(const std::string& method, JSONValue params) {
    Object message;
    message["jsonrpc"] = "2.0";
    message["method"] = method;
    message["params"] = std::move(params);
    write(std::move(message));
  }

  // --- time-outs, on the client's thread ---

  void armTimeouts() {
    Clock::time_point next;
    {
      std::lock_guard lock(mutex);
      next = deadlines.empty() ? Clock::time_point::max() : deadlines.begin()->first;
      armedFor = next;
    }
    if (next == Clock::time_point::max()) return;
    timeouts.expires_at(next);
    timeouts.async_wait([self = shared_from_this()](const asio::error_code& error) {
      if (!error) self->timeoutsDue();
    });
  }

  void timeoutsDue() {
    std::vector<Answer> late;
    {
      std::lock_guard lock(mutex);
      const auto now = Clock::now();
      while (!deadlines.empty() && deadlines.begin()->first <= now) {
        auto entry = pending.find(deadlines.begin()->second);
        if (entry != pending.end()) {
          late.push_back(std::move(entry->second.answer));
          pending.erase(entry);
        }
        deadlines.erase(deadlines.begin());
      }
    }
    for (auto& answer : late) answer(std::nullopt);
    armTimeouts();
  }

  // Every pending request answered absent, once.
  void answerAllAbsent() {
    std::map<std::int64_t, Pending> answers;
    {
      std::lock_guard lock(mutex);
      answers.swap(pending);
      deadlines.clear();
    }
    for (auto& [id, entry] : answers) entry.answer(std::nullopt);
  }

  // --- the end, on the client's thread ---

  void outputClosed() {
    outputEnded = true;
    stopWatchingOutput();
    if (processEnded) didExit();
  }

  void processHasEnded() {
    processEnded = true;
    if (outputEnded) return didExit();
    // Whatever the server wrote is in the pipe already; only a descendant
    // holding it open keeps it from ending.
    drain = std::make_unique<asio::steady_timer>(context, seconds(limits.drainAfterExit));
    drain->async_wait([self = shared_from_this()](const asio::error_code& error) {
      if (!error) self->didExit();
    });
  }

  void didExit() {
    if (ended) return;
    ended = true;
    if (drain) drain->cancel();
    {
      std::lock_guard lock(mutex);
      exited = true;
      dropInputLocked();
    }
    inputWatch.reset();
    stopWatchingOutput();
    outputEnded = true;
    answerAllAbsent();
    if (onExit && !released) onExit();
  }

  // A server past a limit: reported, then stopped without further talk.
  void fail(const LSPClientError& error) {
    if (failed || ended || released) return;
    failed = true;
    if (onFailure) onFailure(error);
    stopWatchingOutput();
    outputEnded = true;
    {
      std::lock_guard lock(mutex);
      dropInputLocked();
    }
    inputWatch.reset();
    terminate();
  }

  // SIGTERM now and SIGKILL after the limit, each skipped once the process was reaped.
  void terminate() {
    auto proc = child();
    if (!proc || proc->hasEnded() || proc->pid() <= 1) return;
    proc->signal(SIGTERM);
    auto timer = std::make_shared<asio::steady_timer>(context, seconds(limits.killAfter));
    timer->async_wait([proc, timer](const asio::error_code& error) {
      if (!error && !proc->hasEnded()) proc->signal(SIGKILL);
    });
  }

  void stopSequence() {
    std::weak_ptr<Core> weak = weak_from_this();
    request("shutdown", JSONValue(), limits.shutdownTimeout, nullptr, [weak](std::optional<JSONValue>) {
      auto self = weak.lock();
      if (!self) return;
      self->notification("exit", JSONValue());
      auto grace = std::make_shared<asio::steady_timer>(self->context, seconds(self->limits.exitGrace));
      grace->async_wait([self, grace](const asio::error_code& error) {
        if (error) return;
        self->closeInputWhenWritten();
        self->terminate();
      });
    });
  }

  // The owner is gone: no callback starts any more, pending requests are
  // answered absent, and the thread ends once its last timer has run.
  void release() {
    released = true;
    onNotification = nullptr;
    onExit = nullptr;
    onFailure = nullptr;
    stopWatchingOutput();
    errors.reset();
    outputEnded = true;
    {
      std::lock_guard lock(mutex);
      dropInputLocked();
      handedOver.clear();
      deliveredCount = handedCount;
    }
    changed.notify_all();
    inputWatch.reset();
    if (drain) drain->cancel();
    timeouts.cancel();
    answerAllAbsent();
    work.reset();
  }
};

LSPClient::LSPClient(Launch launch, Limits limits) : core_(std::make_shared<Core>(std::move(launch), limits)) {
  // The thread takes no signals: a write to a server that is gone fails with
  // EPIPE there instead of raising SIGPIPE in the app.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread(&Core::serve, core_).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

LSPClient::~LSPClient() {
  auto core = core_;
  core->released = true;  // from here on no callback of this client starts
  if (core->onOwnThread()) {
    core->release();
    return;
  }
  // On the thread of another client (in one of its callbacks), waiting could
  // close a circle of clients each waiting for the next: let go and return.
  if (tClientThread != nullptr) {
    asio::post(core->context, [core] { core->release(); });
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  asio::post(core->context, [core, &done] {
    core->release();
    done.set_value();
  });
  finished.wait();
}

tl::expected<void, SystemError> LSPClient::start() {
  {
    std::lock_guard lock(core_->mutex);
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
  // Callers write to the pipe themselves and never wait on it.
  if (in) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  {
    std::lock_guard lock(core_->mutex);
    core_->process = process;
    core_->started = true;
    core_->input = std::move(in);
    core_->inputOpen = core_->input.valid();
  }
  core_->post([out = std::make_shared<UniqueFd>(std::move(out)), err = std::make_shared<UniqueFd>(std::move(err))](
                  Core& core) { core.begin(std::move(*out), std::move(*err)); });
  std::weak_ptr<Core> weak = core_;
  process->whenEnded([weak](ProcessExit) {
    if (auto core = weak.lock()) core->post([](Core& c) { c.processHasEnded(); });
  });
  return {};
}

void LSPClient::notify(std::string method, JSONValue params) { core_->notification(method, std::move(params)); }

void LSPClient::request(std::string method, JSONValue params, double timeout, std::shared_ptr<RequestToken> token,
                        Answer answer) {
  core_->request(method, std::move(params), timeout, token, std::move(answer));
}

std::optional<JSONValue> LSPClient::request(std::string method, JSONValue params, double timeout,
                                            std::shared_ptr<RequestToken> token) {
  auto core = core_;  // held until the answer
  return core->ask(method, std::move(params), timeout, token);
}

void LSPClient::cancel(const std::shared_ptr<RequestToken>& token) {
  if (!token) return;
  auto id = token->id();
  if (!id) return;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->pending.contains(*id)) return;
  }
  Object params;
  params["id"] = *id;
  core_->notification("$/cancelRequest", std::move(params));
}

void LSPClient::stop() {
  core_->post([](Core& core) { core.stopSequence(); });
}

void LSPClient::stopNow(const std::vector<const LSPClient*>& clients, double wait) {
  std::vector<std::shared_ptr<ChildProcess>> running;
  for (const LSPClient* client : clients) {
    if (!client) continue;
    auto process = client->core_->child();
    if (process && !process->hasEnded() && process->pid() > 1) running.push_back(std::move(process));
  }
  for (const auto& process : running) process->signal(SIGTERM);
  // A process that ended makes its end descriptor readable: the wait is over
  // the moment the last one ends.
  auto ended = [](const ChildProcess& process) {
    if (process.hasEnded()) return true;
    pollfd end{process.endDescriptor(), POLLIN, 0};
    return end.fd >= 0 && ::poll(&end, 1, 0) > 0;
  };
  const auto deadline = Clock::now() + seconds(wait);
  for (;;) {
    std::vector<pollfd> waiting;
    for (const auto& process : running) {
      if (!ended(*process) && process->endDescriptor() >= 0) waiting.push_back({process->endDescriptor(), POLLIN, 0});
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (waiting.empty() || left <= 0) break;
    ::poll(waiting.data(), waiting.size(), static_cast<int>(std::min<long long>(left, 10)));
  }
  for (const auto& process : running) {
    if (!ended(*process)) process->signal(SIGKILL);
  }
}

std::optional<pid_t> LSPClient::processIdentifier() const {
  auto process = core_->child();
  if (!process) return std::nullopt;
  return process->pid();
}

void LSPClient::setOnNotification(NotificationHandler handler) {
  core_->post([handler = std::move(handler)](Core& core) mutable {
    if (!core.released) core.onNotification = std::move(handler);
  });
}

void LSPClient::setOnExit(std::function<void()> handler) {
  core_->post([handler = std::move(handler)](Core& core) mutable {
    if (!core.released) core.onExit = std::move(handler);
  });
}

void LSPClient::setOnFailure(std::function<void(const LSPClientError&)> handler) {
  core_->post([handler = std::move(handler)](Core& core) mutable {
    if (!core.released) core.onFailure = std::move(handler);
  });
}

}  // namespace vesk
