#include "VeskCore/git/git_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "VeskCore/core/child_process.h"
#include "VeskCore/core/developer_tools.h"
#include "VeskCore/core/shell_quote.h"
#include "VeskCore/remote/remote_registry.h"

extern char** environ;

namespace vesk {

namespace {

constexpr std::size_t kReadSize = 65536;

std::map<std::string, std::string> environmentFor(const Git::Environment& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  env["GIT_OPTIONAL_LOCKS"] = "0";
  env["LC_ALL"] = "C";
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

std::optional<Git::Ran> runLocal(const std::vector<std::string>& arguments, const std::string& folder, double timeout,
                                 bool includeErrors, const Git::Environment& extra,
                                 std::optional<std::int64_t> records, std::optional<std::int64_t> outputLimit) {
  // The process layer reaps children on its event thread: waiting there would never end.
  if (onProcessEventThread()) return std::nullopt;
  std::optional<std::string> git = DeveloperTools::git();
  if (!git) return std::nullopt;
  ProcessCommand command;
  command.executable = *git;
  command.arguments = arguments;
  command.environment = environmentFor(extra);
  command.directory = folder;
  ChildStreams streams;
  streams.input = ChildStream::null();
  streams.output = ChildStream::pipe();
  streams.errors = includeErrors ? ChildStream::sameAsOutput() : ChildStream::null();
  auto child = ChildProcess::spawn(command, streams);
  if (!child) return std::nullopt;
  UniqueFd pipe = child->takeOutput();
  // A roomier pipe lets git write long listings without waiting for each read.
  fcntl(pipe.get(), F_SETPIPE_SZ, 1 << 20);

  Git::Ran result;
  std::int64_t nulCount = 0;
  auto kill = [&] { child->signal(SIGKILL); };
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(std::max(0.0, timeout)));
  std::string buffer(kReadSize, '\0');
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    long long ms = std::clamp<long long>(left.count(), 0, INT_MAX);
    pollfd pfd{pipe.get(), POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(ms));
    if (ready == 0) {
      kill();
      result.timedOut = true;
      break;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      kill();  // nobody would read what it still writes
      break;
    }
    ssize_t got = read(pipe.get(), buffer.data(), kReadSize);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      kill();
      break;
    }
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    result.output.append(chunk);
    if (records) {
      nulCount += std::count(chunk.begin(), chunk.end(), '\0');
      if (nulCount >= *records) {
        kill();
        result.limited = true;
        break;
      }
    }
    if (outputLimit && static_cast<std::int64_t>(result.output.size()) > *outputLimit) {
      kill();
      break;
    }
  }
  pipe.reset();
  const ProcessExit exit = child->wait();
  if (result.limited) {
    result.status = 0;
  } else if (exit.ended && !exit.signaled) {
    result.status = exit.code;
  } else {
    result.status = 128;
  }
  return result;
}

// A mirror path to its server path; any other text unchanged.
std::string toServer(const std::string& text, const std::string& root) {
  if (text == root) return "/";
  if (text.size() > root.size() && text.starts_with(root) && text[root.size()] == '/' &&
      !RemotePathMap::climbs(text)) {
    return text.substr(root.size());
  }
  return text;
}

}  // namespace

std::optional<Git::Ran> Git::ran(const std::vector<std::string>& arguments, const std::string& folder, double timeout,
                                 bool includeErrors, const Environment& extraEnvironment,
                                 std::optional<std::int64_t> records, std::optional<std::int64_t> outputLimit) {
  if (auto connection = RemoteRegistry::shared().connection(folder)) {
    auto remote = runRemote(arguments, *connection, folder, timeout, includeErrors, extraEnvironment);
    if (!remote) return std::nullopt;
    Ran result;
    result.status = remote->status;
    result.output = std::move(remote->output);
    return result;
  }
  return runLocal(arguments, folder, timeout, includeErrors, extraEnvironment, records, outputLimit);
}

std::optional<Git::RemoteRan> Git::runRemote(const std::vector<std::string>& arguments, RemoteConnection& connection,
                                             const std::string& folder, double timeout, bool includeErrors,
                                             const Environment& extraEnvironment) {
  const std::string& root = connection.map().localRoot;
  std::string serverFolder;
  if (folder == root) {
    serverFolder = "/";
  } else if (folder.size() > root.size() && folder.starts_with(root) && folder[root.size()] == '/' &&
             !RemotePathMap::climbs(folder)) {
    serverFolder = folder.substr(root.size());
  } else {
    return std::nullopt;
  }

  std::map<std::string, std::string> env{{"GIT_OPTIONAL_LOCKS", "0"}, {"LC_ALL", "C"}};
  for (const auto& [name, value] : extraEnvironment) {
    if (name == "PATH") continue;
    std::string translated;
    std::string_view rest = value;
    bool firstPiece = true;
    while (true) {
      std::size_t colon = rest.find(':');
      if (!firstPiece) translated.push_back(':');
      firstPiece = false;
      translated.append(toServer(std::string(rest.substr(0, colon)), root));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    env[name] = translated;
  }
  std::string envText;
  for (const auto& [name, value] : env) {
    if (!envText.empty()) envText.push_back(' ');
    envText += name + "=" + ShellQuote::quote(value);
  }
  std::vector<std::string> translatedArguments;
  translatedArguments.reserve(arguments.size());
  for (const std::string& argument : arguments) translatedArguments.push_back(toServer(argument, root));
  std::string command = "cd " + ShellQuote::quote(serverFolder) + " && env " + envText + " git " +
                        ShellQuote::join(translatedArguments) + (includeErrors ? " 2>&1" : " 2>/dev/null");

  auto result = connection.run(command, std::nullopt, timeout);
  if (!result) return std::nullopt;
  RemoteRan answer{result->status, result->output};
  if (!arguments.empty() && arguments[0] == "rev-parse") {
    std::string text = result->text();
    std::string out;
    std::string_view rest = text;
    bool firstLine = true;
    while (true) {
      std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!firstLine) out.push_back('\n');
      firstLine = false;
      if (line.starts_with("/")) {
        out += connection.map().local(line);
      } else {
        out.append(line);
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    answer.output = std::move(out);
  }
  return answer;
}

std::optional<std::string> Git::repositoryRoot(const std::string& folder) {
  auto run = ran({"rev-parse", "--show-toplevel"}, folder, 20);
  if (!run || run->status != 0) return std::nullopt;
  std::string_view text = run->output;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> Git::mainWorktree(const std::string& folder) {
  auto root = repositoryRoot(folder);
  if (!root) return std::nullopt;
  auto run = ran({"rev-parse", "--path-format=absolute", "--git-common-dir"}, *root, 20);
  if (run && run->status == 0) {
    std::string_view text = run->output;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    if (text.ends_with("/.git")) return std::string(text.substr(0, text.size() - 5));
  }
  return root;
}

bool Git::looksLikeRepository(const std::string& path) {
  if (path.empty()) return false;
  std::string current = path;
  while (current != "/") {
    struct stat st {};
    if (lstat((current + "/.git").c_str(), &st) == 0) return true;
    std::size_t slash = current.rfind('/');
    if (slash == std::string::npos) return false;
    std::string parent = current.substr(0, slash);
    if (parent.empty()) {
      // The parent of "/x" is "/", which is never tested.
      return false;
    }
    current = std::move(parent);
  }
  return false;
}

std::string Git::real(const std::string& path) {
  auto resolve = [](const std::string& p) -> std::optional<std::string> {
    char* r = realpath(p.c_str(), nullptr);
    if (r == nullptr) return std::nullopt;
    std::string out(r);
    std::free(r);
    return out;
  };
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (auto r = resolve(path)) return *r;
    return path;
  }
  std::vector<std::string> missing;
  std::string current = path;
  while (current != "/" && !current.empty()) {
    std::size_t slash = current.rfind('/');
    if (slash == std::string::npos) break;
    missing.insert(missing.begin(), current.substr(slash + 1));
    current = slash == 0 ? "/" : current.substr(0, slash);
    if (lstat(current.c_str(), &st) == 0) break;
  }
  auto base = resolve(current);
  if (!base) return path;
  std::string out = *base;
  for (const std::string& part : missing) {
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += part;
  }
  return out;
}

}  // namespace vesk
