/*
 * Turns a command line into one JSON request, sends it over a unix socket and copies the answer to
 * standard output and standard error. run_vesk_command builds the request in a Text, adding
 * standard input and the parent processes for a hook, then connects, writes and reads. The answer
 * must begin with a line holding the exit code; what follows is passed on as it arrives. When no
 * code line comes, the unanswered lambda ends the run: hook and notify requests are spooled and
 * answer 0, others answer 1.
 */
#include "vesk-remote/vesk_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vesk-remote/io.h"
#include "vesk-remote/peer.h"
#include "vesk-remote/spool.h"

namespace vesk::remote {

namespace {

constexpr std::size_t kFirstInput = 64 * 1024;
// Seven doublings lead from 64 KiB to exactly 8 MiB, so the growth in read_input stops at this
// size without overshooting.
constexpr std::size_t kMaxInput = 8 * 1024 * 1024;
constexpr int kMaxAncestors = 16;
constexpr std::size_t kPiece = 65535;

char answer[kPiece];
// Collects the start of the answer until its first newline, because the code line may arrive split
// over several reads.
char codeLine[kPiece];

void say(const char* text) { write_all(2, text, std::strlen(text)); }

// The length of the valid UTF-8 sequence at p (at most available bytes), or
// 0 when the byte at p does not start one.
std::size_t utf8_sequence(const unsigned char* p, std::size_t available) {
  unsigned char b = p[0];
  std::size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;   // no overlong forms
    if (b == 0xED) high = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (available < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

// Puts the comma first, so the object must already hold a member; a null value, such as an unset
// variable, leaves the field out.
void json_field(Text& text, const char* name, const char* value) {
  if (value == nullptr) return;
  text.put(",\"");
  text.put(name);
  text.put("\":");
  json_string(text, value, std::strlen(value));
}

// Reads all of standard input (up to 8 MiB); nullptr when memory ran out.
char* read_input(std::size_t& count) {
  std::size_t capacity = kFirstInput;
  char* bytes = static_cast<char*>(std::malloc(capacity));
  if (bytes == nullptr) return nullptr;
  count = 0;
  while (true) {
    if (count == capacity) {
      if (capacity >= kMaxInput) break;
      char* grown = static_cast<char*>(std::realloc(bytes, capacity * 2));
      if (grown == nullptr) {
        std::free(bytes);
        return nullptr;
      }
      bytes = grown;
      capacity *= 2;
    }
    ssize_t n = read(0, bytes + count, capacity - count);
    if (n <= 0) break;
    count += static_cast<std::size_t>(n);
  }
  return bytes;
}

// Reads up to limit bytes of a file; answers the count (0 when unreadable).
std::size_t read_small_file(const char* path, char* into, std::size_t limit) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t count = 0;
  while (count < limit) {
    ssize_t n = read(fd, into + count, limit - count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    count += static_cast<std::size_t>(n);
  }
  close(fd);
  return count;
}

// Walks from the parent process upwards through /proc and stops before process 1 or after 16
// entries. A process whose command line can't be read still gets an entry, as an empty string.
void add_ancestors(Text& text) {
  text.put(",\"ancestors\":[");
  int pid = static_cast<int>(getppid());
  char path[64];
  char commandLine[4096];
  char stat[1024];
  for (int written = 0; pid > 1 && written < kMaxAncestors; ++written) {
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    std::size_t length = read_small_file(path, commandLine, sizeof commandLine - 1);
    while (length > 0 && commandLine[length - 1] == '\0') --length;
    // Arguments are separated by NUL bytes. The trailing ones are already cut off, so "bash\0-l\0"
    // becomes "bash -l" with no space at the end.
    for (std::size_t i = 0; i < length; ++i) {
      if (commandLine[i] == '\0') commandLine[i] = ' ';
    }
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    std::size_t statLength = read_small_file(path, stat, sizeof stat - 1);
    stat[statLength] = '\0';
    int parent = 0;
    // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last one: "12 (a) b) S 7" gives parent 7.
    const char* close = std::strrchr(stat, ')');
    // A parent of 0 ends the loop, so a process that is gone or unreadable closes the list instead
    // of failing the request.
    if (close == nullptr || std::sscanf(close + 1, " %*c %d", &parent) != 1) parent = 0;
    if (written > 0) text.put(",");
    json_string(text, commandLine, length);
    pid = parent;
  }
  text.put("]");
}

// The first command word, as the local program finds it.
const char* first_word(int argc, char** argv, int& index) {
  // Leaves index at the word found, or at argc when there is none, so callers can go on searching
  // from index + 1.
  for (index = 1; index < argc; ++index) {
    if (std::strcmp(argv[index], "--json") != 0) return argv[index];
  }
  return "";
}

// How long to wait for each piece of the answer, in seconds; 0 is no limit.
// Commands that wait for the person, or that the local program gives
// 300 s, are not cut off after 60 s.
long answer_limit(bool hookLike, int argc, char** argv) {
  if (hookLike) return 5;
  int index = 0;
  const char* word = first_word(argc, argv, index);
  if (std::strcmp(word, "open") == 0) {
    for (int i = index + 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--wait") == 0) return 0;
    }
  }
  static const char* const kLongWords[] = {"askpass", "remote", "conversations", "work", "start"};
  for (const char* longWord : kLongWords) {
    if (std::strcmp(word, longWord) == 0) return 300;
  }
  if (std::strcmp(word, "languages") == 0) {
    // Only the first word after "languages" other than --json decides: "languages --json add" gets
    // 300 s, "languages list add" gets 60 s.
    for (int i = index + 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--json") == 0) continue;
      if (std::strcmp(argv[i], "add") == 0) return 300;
      break;
    }
  }
  return 60;
}

}  // namespace

// A failure sticks: later puts do nothing, so the caller needs to check failed only once, after
// the last put. The bytes gathered before it stay allocated. Capacity doubles from 4096, so a need
// of 5000 bytes gives 8192.
void Text::put(const char* data, std::size_t length) {
  if (failed) return;
  if (count + length > capacity) {
    std::size_t grown = capacity == 0 ? 4096 : capacity;
    while (grown < count + length) grown *= 2;
    char* more = static_cast<char*>(std::realloc(bytes, grown));
    if (more == nullptr) {
      failed = true;
      return;
    }
    bytes = more;
    capacity = grown;
  }
  std::memcpy(bytes + count, data, length);
  count += length;
}

void Text::put(const char* text) { put(text, std::strlen(text)); }

void json_string(Text& text, const char* value, std::size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(value);
  text.put("\"");
  std::size_t run = 0;  // bytes copied unchanged, put in one go
  std::size_t i = 0;
  // The run is the stretch of unchanged bytes ending just before i, so it must be flushed before i
  // moves past a byte that is replaced. For ab"c the flush at i = 2 puts "ab", then the escaped
  // quote follows.
  auto flushRun = [&] {
    if (run > 0) text.put(value + i - run, run);
    run = 0;
  };
  while (i < length) {
    unsigned char b = p[i];
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
      ++run;
      ++i;
      continue;
    }
    if (b >= 0x80) {
      std::size_t sequence = utf8_sequence(p + i, length - i);
      if (sequence > 0) {
        run += sequence;
        i += sequence;
        continue;
      }
      flushRun();
      text.put("\xEF\xBF\xBD");
      // Only one byte is skipped, so the next is judged afresh: 0xC3 followed by "(" gives U+FFFD
      // and then "(".
      ++i;
      continue;
    }
    flushRun();
    char escaped[8];
    if (b == '\t') {
      text.put("\\t");
    } else if (b == '\n') {
      text.put("\\n");
    } else if (b == '\r') {
      text.put("\\r");
    } else if (b == '"' || b == '\\') {
      escaped[0] = '\\';
      escaped[1] = static_cast<char>(b);
      text.put(escaped, 2);
    } else {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", b);
      text.put(escaped, 6);
    }
    ++i;
  }
  flushRun();
  text.put("\"");
}

int run_vesk_command(int argc, char** argv) {
  bool hook = argc > 1 && std::strcmp(argv[1], "hook") == 0;
  bool hookLike = hook || (argc > 1 && std::strcmp(argv[1], "notify") == 0);

  char socketPath[4096];
  const char* configured = std::getenv("VESK_SOCKET");
  if (configured != nullptr && *configured != '\0') {
    std::snprintf(socketPath, sizeof socketPath, "%s", configured);
  } else {
    const char* home = std::getenv("HOME");
    std::snprintf(socketPath, sizeof socketPath, "%s/.vesk/run/control.sock", home != nullptr ? home : "");
  }

  char* input = nullptr;
  std::size_t inputCount = 0;
  // Only a hook takes standard input, and not from a terminal, where reading would wait for
  // someone to type.
  if (hook && !isatty(0)) input = read_input(inputCount);
  // This one time goes into both the request and the prefix of its spool line, so the two agree.
  long long at = now_ms();

  Text request;
  request.put("{\"argv\":[");
  for (int i = 1; i < argc; ++i) {
    if (i > 1) request.put(",");
    json_string(request, argv[i], std::strlen(argv[i]));
  }
  request.put("]");
  char number[32];
  std::snprintf(number, sizeof number, ",\"at\":%lld", at);
  request.put(number);
  char folder[4096];
  json_field(request, "cwd", getcwd(folder, sizeof folder));
  json_field(request, "item", std::getenv("VESK_ITEM_ID"));
  json_field(request, "workspace", std::getenv("VESK_WORKSPACE"));
  json_field(request, "entrypoint", std::getenv("CLAUDE_CODE_ENTRYPOINT"));
  if (hook) add_ancestors(request);
  if (input != nullptr) {
    request.put(",\"stdin\":");
    json_string(request, input, inputCount);
    std::free(input);
  }
  request.put("}\n");
  if (request.failed) {
    // Without memory for the request there is nothing to send or keep.
    return hookLike ? 0 : 1;
  }

  // Frees the request, so it must be the last use of it on every path that returns through here.
  auto unanswered = [&](const char* message) {
    if (hookLike) {
      spool_append(socketPath, request.bytes, request.count, at);
      std::free(request.bytes);
      return 0;
    }
    if (message != nullptr) say(message);
    std::free(request.bytes);
    return 1;
  };

  int fd = connect_to(socketPath);
  // A socket served by another user is not our relay.
  if (fd >= 0 && !peer_is_own_user(fd)) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) return unanswered("vesk: this terminal isn't connected to Vesk right now.\n");
  // Writing to a socket the other side has closed would otherwise kill the process by signal,
  // before the request could be spooled.
  signal(SIGPIPE, SIG_IGN);
  if (write_all(fd, request.bytes, request.count) != 0) {
    close(fd);
    return unanswered(nullptr);
  }
  long limit = answer_limit(hookLike, argc, argv);
  if (limit > 0) {
    // The limit holds for each read, not for the whole answer. A read that times out fails and
    // ends the loop below; if the code line has already come, its code is still the result.
    timeval receive{limit, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
  }

  bool haveCode = false;
  long long code = 0;
  std::size_t codeCount = 0;
  bool toErrors = false;
  // Sends bytes to standard output up to the first 0x1E and everything after it to standard error.
  // toErrors outlives the call, so the separator may fall in any piece: "ok", 0x1E, "bad" puts
  // "ok" on output and "bad" on errors, however it is split.
  auto emit = [&](const char* bytes, std::size_t count) {
    while (count > 0) {
      if (toErrors) {
        write_all(2, bytes, count);
        return;
      }
      const void* separator = std::memchr(bytes, 0x1E, count);
      std::size_t before = separator ? static_cast<std::size_t>(static_cast<const char*>(separator) - bytes) : count;
      if (before > 0) write_all(1, bytes, before);
      if (separator == nullptr) return;
      toErrors = true;
      bytes += before + 1;
      count -= before + 1;
    }
  };
  while (true) {
    ssize_t n = read(fd, answer, sizeof answer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t got = static_cast<std::size_t>(n);
    if (haveCode) {
      emit(answer, got);
      continue;
    }
    std::size_t room = sizeof codeLine - codeCount;
    std::size_t take = got < room ? got : room;
    std::memcpy(codeLine + codeCount, answer, take);
    // Earlier bytes held no newline, so only the newly copied ones are searched.
    const void* newline = std::memchr(codeLine + codeCount, '\n', take);
    codeCount += take;
    if (newline == nullptr) {
      if (codeCount == sizeof codeLine) break;  // no code line in the first 65,535 bytes
      continue;
    }
    std::size_t lineLength = static_cast<std::size_t>(static_cast<const char*>(newline) - codeLine);
    codeLine[lineLength] = '\0';
    code = read_number(codeLine);
    haveCode = true;
    emit(codeLine + lineLength + 1, codeCount - lineLength - 1);
    // Bytes that found no room in codeLine come last to keep the order. With 1 byte held and
    // 65,535 read, 65,534 are copied and the last one is emitted here.
    if (take < got) emit(answer + take, got - take);
  }
  close(fd);
  if (!haveCode) return unanswered("vesk: Vesk didn't answer.\n");
  std::free(request.bytes);
  // An exit status has eight bits: a code of 256 becomes 0 and -1 becomes 255.
  return hookLike ? 0 : static_cast<int>(code & 0xFF);
}

}  // namespace vesk::remote
