// json_lines generate FILE MEGABYTES: writes JSON lines shaped like agent transcripts.
// json_lines roundtrip FILE: decodes every line into a JSONValue and writes it
// back compact with sorted keys, to standard output.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "VeskCore/core/json_value.h"

namespace {

using vesk::JSONValue;

// Builds one transcript-like record. The values that depend on n follow a fixed pattern, while
// texts, paths, limits and ratios come from rng.
JSONValue record(std::mt19937_64& rng, int n) {
  // Some words hold multi-byte UTF-8, quotes or a line break, so encoding and decoding have to
  // deal with escapes and not just plain ASCII.
  static const char* words[] = {"read", "the", "file", "src/main.cc", "and", "fix", "\xC3\xA9t\xC3\xA9", "build",
                                "\xE6\xB5\x8B\xE8\xAF\x95", "tests", "\"quoted\"", "line\nbreak", "path/to/x"};
  auto text = [&](int count) {
    std::string s;
    for (int i = 0; i < count; ++i) {
      if (i) s += ' ';
      s += words[rng() % (sizeof words / sizeof *words)];
    }
    return s;
  };
  JSONValue::Array content;
  for (int i = 0; i < 3; ++i) {
    // Members of a braced list are evaluated from left to right, so the draws from rng happen in a
    // fixed order and the same seed gives the same records.
    content.push_back(JSONValue(JSONValue::Object{
        {"type", i == 0 ? "text" : "tool_use"},
        {"text", text(20 + static_cast<int>(rng() % 40))},
        {"input", JSONValue(JSONValue::Object{{"file_path", "/home/user/project/src/f" + std::to_string(rng() % 1000) + ".cc"},
                                              {"limit", static_cast<std::int64_t>(rng() % 5000)},
                                              {"ratio", JSONValue::fromDouble(static_cast<double>(rng() % 100000) / 997.0)}})},
    }));
  }
  // Roles alternate with n, and 100 records in a row share a session: n = 250 is a user record in
  // session-2.
  return JSONValue(JSONValue::Object{
      {"uuid", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
      {"parentUuid", nullptr},
      {"sessionId", "session-" + std::to_string(n / 100)},
      {"timestamp", "2026-12-12T13:42:34.123Z"},
      {"type", n % 2 ? "assistant" : "user"},
      {"isSidechain", false},
      {"message", JSONValue(JSONValue::Object{{"role", n % 2 ? "assistant" : "user"},
                                              {"content", JSONValue(std::move(content))},
                                              {"usage", JSONValue(JSONValue::Object{{"input_tokens", n * 7},
                                                                                    {"output_tokens", n % 911}})}})},
  });
}

int generate(const char* path, long megabytes) {
  FILE* f = std::fopen(path, "wb");
  if (!f) {
    std::perror(path);
    return 1;
  }
  std::mt19937_64 rng(42);
  long target = megabytes * 1024 * 1024;
  long written = 0;
  // The size is checked before each record, so the file ends with a complete line and passes the
  // target by less than one record. A size of 0 leaves an empty file.
  for (int n = 0; written < target; ++n) {
    auto line = record(rng, n).encode();
    *line += '\n';
    std::fwrite(line->data(), 1, line->size(), f);
    written += static_cast<long>(line->size());
  }
  // Buffered text may reach the disk only in fclose, so its result decides the exit status.
  return std::fclose(f) == 0 ? 0 : 1;
}

// Reads blocks of 1 MiB and cuts them into lines. A line that lies within one block is decoded in
// place; one that crosses a border is put together in pending first.
int roundtrip(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  std::string pending, out;
  std::string buffer(1 << 20, '\0');
  auto flush = [&] {
    std::fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
  };
  auto line = [&](std::string_view text) -> bool {
    // Empty lines are skipped without output. This also lets the last call below pass an empty
    // pending when the input ends with a line break.
    if (text.empty()) return true;
    auto value = JSONValue::decode(text);
    if (!value) {
      std::fprintf(stderr, "%s\n", value.error().description().c_str());
      return false;
    }
    if (!value->encodeInto(out)) return false;
    out += '\n';
    // Collected output is written once it passes 1 MiB, which spares a write per line and keeps
    // out from growing with the file.
    if (out.size() > (1 << 20)) flush();
    return true;
  };
  for (;;) {
    ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0) return 1;
    if (got == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t nl; (nl = chunk.find('\n', start)) != std::string_view::npos; start = nl + 1) {
      // The first line break of a block may end a line begun in an earlier one. With {"a": pending
      // and 1} at the block's start, the joined {"a":1} is decoded, and pending is emptied for the
      // lines after it.
      if (!pending.empty()) {
        pending.append(chunk.substr(start, nl - start));
        if (!line(pending)) return 1;
        pending.clear();
      } else if (!line(chunk.substr(start, nl - start))) {
        return 1;
      }
    }
    // Keeps the unfinished tail, because the next read overwrites buffer. A line longer than a
    // block grows here over several reads.
    pending.append(chunk.substr(start));
  }
  // Decodes a last line that has no line break after it.
  if (!line(pending)) return 1;
  flush();
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 4) return generate(argv[2], std::atol(argv[3]));
  if (mode == "roundtrip" && argc == 3) return roundtrip(argv[2]);
  std::fprintf(stderr, "usage: json_lines generate FILE MEGABYTES | json_lines roundtrip FILE\n");
  return 2;
}
