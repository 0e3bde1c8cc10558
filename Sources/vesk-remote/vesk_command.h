// The server-side `vesk` command: sends its command line as one JSON request
// line to the relay socket and prints the app's answer (exit-code line,
// output, 0x1E, errors). Hook and notify requests never fail: without an
// answer they are spooled. One thread only.
#pragma once

#include <cstddef>

namespace vesk::remote {

// argv[0] is the command's own name; the rest is the request's "argv".
// Answers the exit code.
int run_vesk_command(int argc, char** argv);

// A growable byte buffer for the request line.
struct Text {
  char* bytes = nullptr;
  std::size_t count = 0;
  std::size_t capacity = 0;
  bool failed = false;  // memory ran out
  void put(const char* data, std::size_t length);
  void put(const char* text);
};

// Appends value as a JSON string: the usual short escapes, other control
// bytes as \u00XX, UTF-8 unchanged and any byte that is not part of valid
// UTF-8 as U+FFFD, so the line is always valid JSON.
void json_string(Text& text, const char* value, std::size_t length);

}  // namespace vesk::remote
