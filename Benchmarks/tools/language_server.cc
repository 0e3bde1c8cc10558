// language_server record DIR MEGABYTES: asks a real clangd for completions,
//   symbols and hovers on a small project made in DIR and writes its answers,
//   repeated to MEGABYTES, as a framed stream (DIR/answers.lsp) and as JSON
//   lines (DIR/answers.jsonl).
// language_server decode FILE: frames and decodes a recorded stream, read in
//   64 KiB pieces; prints the number of messages.
// language_server echo-server: a language server that answers every request
//   with its params (for the round trips).
// language_server roundtrips COUNT: COUNT requests, one after the other,
//   through LSPClient to the echo server.
// language_server raw-roundtrips COUNT: the floor: the same requests written
//   and read on the server's pipes by a blocking loop.
// language_server labels FILE COUNT: writes COUNT identifier-like labels.
// language_server rank FILE QUERY...: ranks every label of FILE for each
//   query as a keystroke would, prints the matches of each, best first, and
//   the slowest keystroke's time to standard error.
// language_server rank-head FILE LIMIT QUERY...: the same, keeping the best
//   LIMIT of each (a list as long as a person sees); prints only the times.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VeskCore/core/child_process.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/language_servers/completion_ranking.h"
#include "VeskCore/language_servers/lsp_client.h"
#include "VeskCore/language_servers/lsp_framer.h"
#include "VeskCore/language_servers/lsp_messages.h"

namespace {

using namespace vesk;
using Object = JSONValue::Object;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An empty optional means no result: record leaves that answer out, while roundtrips fails on it.
std::optional<JSONValue> ask(LSPClient& client, const std::string& method, JSONValue params) {
  return client.request(method, std::move(params), 120);
}

int record(const std::string& dir, double megabytes) {
  const std::string source =
      "#include <algorithm>\n#include <map>\n#include <memory>\n#include <string>\n#include <vector>\n"
      "#include <iostream>\n\nstruct Item { std::string name; int count; };\n\n"
      "int main() {\n  std::vector<Item> items;\n  std::map<std::string, int> seen;\n"
      "  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.count < b.count; });\n"
      "  std::cout << items.size() << seen.size();\n  return 0;\n}\n";
  // Both streams are temporaries, closed at the end of their statements, so the files are complete
  // before clangd starts. clangd takes its compile flags from compile_flags.txt.
  std::ofstream(dir + "/main.cc") << source;
  std::ofstream(dir + "/compile_flags.txt") << "-std=c++17\n";

  LSPClientLaunch launch;
  launch.executable = "/usr/bin/clangd";
  // A result limit of 0 lifts clangd's cap on completion lists, which gives the long answers
  // wanted here. Without the background index it does not index the project's files on the side.
  launch.arguments = {"--background-index=false", "--limit-results=0"};
  launch.directory = dir;
  LSPClient client(launch);
  if (!client.start()) {
    std::cerr << "language_server: clangd did not start\n";
    return 1;
  }
  // The protocol fixes this order: initialize has to be answered before initialized is sent, and
  // the document must be opened before requests name it. The answer itself is not kept.
  ask(client, "initialize", LSP::initializeParams(dir, ::getpid()));
  client.notify("initialized", Object{});
  const std::string path = dir + "/main.cc";
  client.notify("textDocument/didOpen",
                Object{{"textDocument", Object{{"uri", LSP::uri(path)}, {"languageId", "cpp"}, {"version", 1},
                                               {"text", source}}}});
  std::vector<JSONValue> results;
  // Completions: after "std::" and inside main, the long lists a person sees.
  for (auto [line, character] : std::vector<std::pair<int, int>>{{11, 7}, {11, 2}, {13, 7}, {14, 2}, {13, 24}}) {
    // A completion without a result is left out, so results may hold fewer than the nine answers
    // asked for.
    if (auto r = ask(client, "textDocument/completion", LSP::completionParams(path, line, character, std::nullopt))) {
      results.push_back(*r);
    }
  }
  if (auto r = ask(client, "textDocument/documentSymbol", Object{{"textDocument", Object{{"uri", LSP::uri(path)}}}})) {
    results.push_back(*r);
  }
  // The first two positions lie inside "map" and "cout", the third right behind "return".
  for (auto [line, character] : std::vector<std::pair<int, int>>{{11, 8}, {13, 8}, {14, 8}}) {
    if (auto r = ask(client, "textDocument/hover", LSP::textPosition(path, line, character))) results.push_back(*r);
  }
  // The answers are already copied into results, so clangd is not needed while the files are
  // written.
  client.stop();
  if (results.empty()) {
    std::cerr << "language_server: clangd answered nothing\n";
    return 1;
  }
  std::ofstream framed(dir + "/answers.lsp", std::ios::binary);
  std::ofstream lines(dir + "/answers.jsonl", std::ios::binary);
  const auto target = static_cast<std::size_t>(megabytes * 1024 * 1024);
  std::size_t written = 0;
  // Repeats the answers in turn under rising ids. With nine results, id 1 takes results[1], id 9
  // takes results[0] and id 10 results[1] again. The check for empty results above keeps the
  // remainder from dividing by zero.
  for (std::int64_t id = 1; written < target; ++id) {
    Object message{{"jsonrpc", "2.0"}, {"id", id}, {"result", results[static_cast<std::size_t>(id) % results.size()]}};
    std::string body = JSONValue(std::move(message)).encode().value();
    // Both files get the same body, so decoding the stream and reading the lines work on equal
    // JSON. The size counts bodies without their frames, which makes answers.lsp somewhat larger
    // than the target.
    framed << LSPFramer::frame(body);
    lines << body << '\n';
    written += body.size();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return 0;
}

// The whole stream is loaded before framing begins. A body that is not valid JSON ends the run
// with status 1 and no count.
int decode(const std::string& file) {
  const std::string stream = readWhole(file);
  LSPFramer framer;
  std::size_t messages = 0;
  // Pieces are cut without regard to message borders, so the framer has to carry an unfinished
  // message from one feed to the next. A stream of 130000 bytes is fed as 65536 and then 64464, as
  // substr stops at the end.
  for (std::size_t at = 0; at < stream.size(); at += 65536) {
    for (const auto& body : framer.feed(std::string_view(stream).substr(at, 65536))) {
      if (!JSONValue::decode(body)) return 1;
      ++messages;
    }
  }
  std::printf("%zu\n", messages);
  return 0;
}

// Standard output carries the protocol, so nothing but frames may be printed here. The server ends
// when its input closes or fails, or on an exit message.
int echoServer() {
  LSPFramer framer;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) return 0;
    for (const auto& body : framer.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
      auto message = JSONValue::decode(body);
      if (!message) continue;
      const JSONValue* method = (*message)["method"];
      if (method && method->stringValue() && *method->stringValue() == "exit") return 0;
      const JSONValue* id = (*message)["id"];
      // A message without an id is a notification, which by protocol gets no answer.
      if (!id) continue;
      const JSONValue* params = (*message)["params"];
      // Any method is answered alike, with null as the result when the request had no params.
      Object answer{{"jsonrpc", "2.0"}, {"id", *id}, {"result", params ? *params : JSONValue()}};
      if (!writeAll(1, LSPFramer::frame(JSONValue(std::move(answer)).encode().value()))) return 1;
    }
  }
}

// i goes into the position, so each request differs. Callers build the same params again to check
// the echo, and an answer to another request would not compare equal.
JSONValue requestParams(int i) {
  return Object{{"textDocument", Object{{"uri", "file:///tmp/project/src/file.cc"}}},
                {"position", LSP::position(i, 4)}};
}

int roundtrips(const std::string& self, int count) {
  LSPClientLaunch launch;
  // Starts this same program again as the server, so no separate server has to be installed.
  launch.executable = self;
  launch.arguments = {"echo-server"};
  launch.directory = "/";
  LSPClient client(launch);
  if (!client.start()) return 1;
  for (int i = 0; i < count; ++i) {
    auto answer = ask(client, "textDocument/hover", requestParams(i));
    // Waits for each answer before the next request, so the time measured is made up of single
    // round trips and not of overlapping ones.
    if (!answer || !(*answer == requestParams(i))) return 1;
  }
  LSPClient::stopNow({&client}, 0.2);
  return 0;
}

// Sends what roundtrips sends, but with plain reads and writes in place of LSPClient. The
// difference between the two timings is then the client's own cost.
int rawRoundtrips(const std::string& self, int count) {
  ChildStreams streams;
  streams.input = ChildStream::pipe();
  streams.output = ChildStream::pipe();
  auto child = ChildProcess::spawn(ProcessCommand{self, {"echo-server"}, std::nullopt, std::nullopt}, streams);
  if (!child) return 1;
  UniqueFd in = child->takeInput();
  UniqueFd out = child->takeOutput();
  LSPFramer framer;
  char buffer[65536];
  for (int i = 0; i < count; ++i) {
    Object request{{"jsonrpc", "2.0"}, {"id", i + 1}, {"method", "textDocument/hover"}, {"params", requestParams(i)}};
    std::string body = JSONValue(std::move(request)).encode(JSONWriteOptions{false, true}).value();
    if (!writeAll(in.get(), LSPFramer::frame(body))) return 1;
    std::vector<std::string> bodies;
    // An answer may arrive in several reads, so this reads on until the framer hands out a
    // complete body. One request is open at a time, which is why looking at bodies[0] is enough.
    while (bodies.empty()) {
      ssize_t n = ::read(out.get(), buffer, sizeof buffer);
      if (n <= 0) return 1;
      bodies = framer.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    auto answer = JSONValue::decode(bodies[0]);
    if (!answer || !((*(*answer)["result"]) == requestParams(i))) return 1;
  }
  // Closing the pipe gives the server end of input, on which it returns. This has to come before
  // wait, or both processes would wait for each other.
  in.reset();
  child->wait();
  return 0;
}

int labels(const std::string& file, int count) {
  const char* words[] = {"get",    "set",    "value",  "buffer", "size",   "parse", "token",  "list",   "index",
                         "string", "count",  "render", "layout", "cache",  "read",  "write",  "stream", "file",
                         "path",   "name",   "item",   "view",   "model",  "text",  "range",  "line",   "char",
                         "begin",  "end",    "find",   "insert", "remove", "clear", "update", "handle", "event"};
  const std::size_t n = sizeof words / sizeof *words;
  // A fixed seed gives the same labels on each run, so timings of rank can be compared. Labels may
  // repeat within a file.
  std::mt19937_64 random(38);
  std::ofstream out(file);
  for (int i = 0; i < count; ++i) {
    const int parts = 1 + static_cast<int>(random() % 3);
    const bool snake = random() % 3 == 0;
    std::string label;
    for (int p = 0; p < parts; ++p) {
      std::string w = words[random() % n];
      if (p > 0 && snake) label += '_';
      // Raises the first letter by its distance in ASCII, so 'v' becomes 'V'. This needs words
      // that start with a small letter. The parts get and value become getValue here, or get_value
      // with snake. w is a copy, so the table stays unchanged.
      if (p > 0 && !snake) w[0] = static_cast<char>(w[0] - 'a' + 'A');
      label += w;
    }
    if (random() % 4 == 0) label += std::to_string(random() % 100);
    out << label << '\n';
  }
  return 0;
}

// Loads the labels once, outside the timing, and ranks the full list anew for each query. Nothing
// is carried from one keystroke to the next.
int rank(const std::string& file, const std::vector<std::string>& queries, std::int64_t limit, bool print) {
  std::vector<CompletionItem> items;
  std::istringstream lines(readWhole(file));
  for (std::string line; std::getline(lines, line);) {
    CompletionItem item;
    item.label = line;
    items.push_back(std::move(item));
  }
  double slowest = 0, total = 0;
  std::string printed;
  for (const auto& query : queries) {
    const auto start = Clock::now();
    // A limit of 0 or less means keeping as many as there are items. The clock stops right after
    // the ranking, so gathering the labels for output does not count.
    auto ranked = CompletionRanker::rank(items, query, {}, {}, limit > 0 ? limit : static_cast<std::int64_t>(items.size()));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    slowest = std::max(slowest, ms);
    total += ms;
    for (const auto& r : ranked) {
      if (!print) break;
      printed += r.item.label;
      printed += '\n';
    }
  }
  // Output waits until the last query is done, so writing it cannot disturb a measurement.
  std::fwrite(printed.data(), 1, printed.size(), stdout);
  // The text made by to_string is a temporary that lives until the whole call ends, so its c_str
  // stays valid while fprintf reads it.
  std::fprintf(stderr, "%zu items, %zu keystrokes, %s: slowest %.2f ms, mean %.2f ms\n", items.size(), queries.size(),
               limit > 0 ? ("best " + std::to_string(limit) + " kept").c_str() : "every match kept", slowest,
               total / static_cast<double>(queries.size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string self = "/proc/self/exe";
  char resolved[4096];
  // readlink adds no terminating zero, so the string is built from the length it returns. The full
  // path matters because roundtrips starts the server in "/", where a relative argv[0] might not
  // be found. If the link cannot be read, argv[0] is used after all.
  ssize_t length = ::readlink(self.c_str(), resolved, sizeof resolved - 1);
  const std::string program = length > 0 ? std::string(resolved, static_cast<std::size_t>(length)) : argv[0];
  if (args.size() == 3 && args[0] == "record") return record(args[1], std::atof(args[2].c_str()));
  if (args.size() == 2 && args[0] == "decode") return decode(args[1]);
  if (args.size() == 1 && args[0] == "echo-server") return echoServer();
  if (args.size() == 2 && args[0] == "roundtrips") return roundtrips(program, std::atoi(args[1].c_str()));
  if (args.size() == 2 && args[0] == "raw-roundtrips") return rawRoundtrips(program, std::atoi(args[1].c_str()));
  if (args.size() == 3 && args[0] == "labels") return labels(args[1], std::atoi(args[2].c_str()));
  // The limit of 0 passed here tells rank to keep each match.
  if (args.size() >= 2 && args[0] == "rank") {
    return rank(args[1], std::vector<std::string>(args.begin() + 2, args.end()), 0, true);
  }
  // In "rank-head FILE 20 ge get" the limit is 20 and the queries are ge and get. A limit that is
  // not a number reads as 0, which keeps each match.
  if (args.size() >= 3 && args[0] == "rank-head") {
    return rank(args[1], std::vector<std::string>(args.begin() + 3, args.end()), std::atoll(args[2].c_str()), false);
  }
  std::fprintf(stderr, "usage: language_server record DIR MB | decode FILE | echo-server | roundtrips N | "
                       "raw-roundtrips N | labels FILE N | rank FILE QUERY... | rank-head FILE LIMIT QUERY...\n");
  return 2;
}
