// conversations generate-home DIR COUNT: COUNT small transcripts of the three
//   agents under DIR/claude, DIR/codex and DIR/grok, with spread-out times.
// conversations list DIR [LIMIT]: lists them end to end through /bin/sh and
//   prints one line per conversation.
// conversations generate-transcript FILE MEGABYTES [short]: a claude
//   transcript with answers of up to a megabyte and tool outputs of up to four
//   on one line; with "short", tool outputs stay under 16 KB, so that every
//   line is read as JSON.
// conversations read FILE: walks its pieces; prints their count, their bytes
//   and the peak memory of this process.
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "VeskCore/conversations/conversation_listing.h"
#include "VeskCore/conversations/transcript_reading.h"

namespace {

namespace fs = std::filesystem;

// Used by generateHome for each transcript. It makes the missing parent folders, writes the text
// and then stamps the file. A file that cannot be opened ends the whole process with status 1, so
// callers check nothing.
void writeFile(const fs::path& path, const std::string& text, std::int64_t seconds) {
  fs::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  // Both entries, access time and modification time, get the same whole second. The stamp comes
  // after fclose because flushing buffered text would set the modification time to now again.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Callers paste the result straight into JSON string literals, so pool words must need no
// escaping: no quotes, backslashes or control characters. The 10 in the index is the pool's size
// and must change with it. A count of 0 gives an empty string.
std::string words(std::mt19937_64& rng, int count) {
  static const char* pool[] = {"fix", "the", "parser", "tests", "build", "src/main.cc", "and", "add", "a", "flag"};
  std::string s;
  for (int i = 0; i < count; ++i) {
    if (i) s += ' ';
    s += pool[rng() % 10];
  }
  return s;
}

// A body of a few kilobytes after the opening lines.
std::string body(std::mt19937_64& rng, int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i) {
    // The line break is a separate ordinary literal, since inside a raw string \n would stay two
    // characters. A line comes to roughly 400 bytes, so the 8 lines generateHome asks for add
    // about 3 KB.
    s += R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + words(rng, 60) + R"("}]}})" "\n";
  }
  return s;
}

int generateHome(const fs::path& dir, int count) {
  // The fixed seed makes the tree repeatable: the same COUNT gives the same prompts and file
  // times.
  std::mt19937_64 rng(7);
  const std::int64_t base = 1700000000;
  for (int i = 0; i < count; ++i) {
    // File times fall within about 347 days after base (30000000 / 86400), in no order related to
    // i.
    std::int64_t seconds = base + static_cast<std::int64_t>(rng() % 30000000);
    // Adding i to 100000 keeps the number six digits wide while i is below 900000, and gives each
    // conversation its own session. The paths contain it, so no two conversations share a file.
    std::string session = "0000" + std::to_string(100000 + i) + "-7a1b-4c2d-9e3f-5a6b7c8d9e0f";
    std::string prompt = words(rng, 12);
    // Out of ten conversations five go to claude, three to codex and two to grok. A COUNT of 25
    // gives 15, 6 and 4.
    switch (i % 10) {
      case 0: case 1: case 2: case 3: case 4: {
        // A summary line comes before the user line, so a reader has to go past the first line to
        // find the session, folder and prompt. The same i % 40 goes into cwd and into the project
        // folder's name, which must stay in step: i = 43 gives /home/dev/p3 and -home-dev-p3.
        std::string text = R"({"type":"summary","summary":"x"})" "\n"
                           R"({"type":"user","sessionId":")" + session + R"(","cwd":"/home/dev/p)" +
                           std::to_string(i % 40) + R"(","message":{"role":"user","content":")" + prompt + "\"}}\n" +
                           body(rng, 8);
        writeFile(dir / "claude/projects" / ("-home-dev-p" + std::to_string(i % 40)) / (session + ".jsonl"), text, seconds);
        break;
      }
      case 5: case 6: case 7: {
        // Here the session id and cwd stand in a first line of their own, and the prompt follows
        // in the second.
        std::string text = R"({"type":"session_meta","payload":{"id":")" + session +
                           R"(","cwd":"/home/dev/app","source":"cli"}})" "\n"
                           R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
                           prompt + "\"}]}}\n" + body(rng, 8);
        char day[32];
        // Taking the day modulo 28 keeps it valid in any month: i = 17 gives 2025/06/18. The
        // slashes turn into three nested folders. This date comes from i and the file's time from
        // rng, so the two do not agree.
        std::snprintf(day, sizeof day, "2025/%02d/%02d", 1 + i % 12, 1 + i % 28);
        writeFile(dir / "codex/sessions" / day / ("rollout-" + session + ".jsonl"), text, seconds);
        break;
      }
      default: {
        // These lines carry neither session nor cwd. Both stand in the path alone: a
        // percent-encoded working folder, then a folder named after the session, which keeps the
        // identically named chat_history.jsonl files apart.
        std::string text = R"({"type":"user","content":")" + prompt + "\"}\n" + body(rng, 8);
        writeFile(dir / "grok/sessions" / ("%2Fhome%2Fdev%2Fg" + std::to_string(i % 20)) / session / "chat_history.jsonl",
                  text, seconds);
      }
    }
  }
  return 0;
}

int list(const fs::path& dir, std::int64_t limit) {
  // The three agent variables name the same folders that generateHome fills, so a change to its
  // layout has to be repeated here.
  std::map<std::string, std::string> environment{{"PATH", "/usr/bin:/bin"},
                                                 {"HOME", dir.string()},
                                                 {"CLAUDE_CONFIG_DIR", (dir / "claude").string()},
                                                 {"CODEX_HOME", (dir / "codex").string()},
                                                 {"GROK_HOME", (dir / "grok").string()}};
  vesk::LocalScriptRunner runner(vesk::LocalScriptOptions{"/bin/sh", 120, std::int64_t{256} << 20, environment});
  vesk::ListingOptions options;
  options.limit = limit;
  auto listed = vesk::Conversations::list(runner, options);
  if (!listed) {
    std::fprintf(stderr, "%s\n", listed.error().description().c_str());
    return 1;
  }
  for (const auto& summary : *listed) {
    // The %.0f needs a double, so this relies on the date's clock counting in floating point. An
    // integer count would not match the format.
    std::printf("%.0f %s %s\n", summary.date.time_since_epoch().count(), summary.file.c_str(), summary.title.c_str());
  }
  return 0;
}

// Builds whole rounds of 25 lines: one prompt, then 12 pairs of an answer with a tool call and
// that tool's output.
int generateTranscript(const fs::path& file, long megabytes, bool shortOutputs) {
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) {
    std::perror(file.c_str());
    return 1;
  }
  // Each tool output draws its size exactly once from rng, in the long and the short form alike.
  // Both forms therefore get the same prompts and answers, round for round, though the short one
  // needs more rounds to reach the size.
  std::mt19937_64 rng(11);
  long target = megabytes * 1024 * 1024;
  long written = 0;
  // The size is checked between rounds, so the file ends on a complete round and may pass the
  // target by up to one round.
  for (int n = 0; written < target; ++n) {
    std::string lines;
    lines += R"({"type":"user","sessionId":"s","cwd":"/w","message":{"role":"user","content":")" + words(rng, 30) + "\"}}\n";
    for (int k = 0; k < 12; ++k) {
      // Answers of a few hundred bytes, now and then of a megabyte.
      std::string answer = n % 40 == 0 && k == 0 ? std::string(1 << 20, 'a') : words(rng, 80);
      // The call's id is t plus k, and the tool_result below repeats it as tool_use_id. The ids
      // start again at t0 in each round, so they are unique within a round but not within the
      // file.
      lines += R"({"type":"assistant","sessionId":"s","message":{"role":"assistant","content":[{"type":"text","text":")" +
               answer + R"("},{"type":"tool_use","id":"t)" + std::to_string(k) +
               R"(","name":"Bash","input":{"command":"make test)" + std::to_string(k) + R"("}}]}})" "\n";
      // Tool outputs: small ones read, long ones (up to four megabytes) skipped unread.
      std::size_t size = k % 4 == 0 && !shortOutputs ? (rng() % (4u << 20)) : 200 + rng() % 8000;
      std::string output(size, 'o');
      // Puts a space after each run of 70 letters: an output of 200 bytes gets them at 70 and 141.
      // One shorter than 71 bytes stays a single word.
      for (std::size_t i = 70; i < output.size(); i += 71) output[i] = ' ';
      lines += R"({"type":"user","sessionId":"s","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t)" +
               std::to_string(k) + R"(","content":")" + output + "\"}]}}\n";
    }
    written += static_cast<long>(std::fwrite(lines.data(), 1, lines.size(), f));
  }
  std::fclose(f);
  return 0;
}

int read(const fs::path& file) {
  std::size_t pieces = 0;
  std::size_t bytes = 0;
  // The callback adds up counts and keeps no text, so the peak memory printed below reflects the
  // walk and not a copy collected here.
  auto walked = vesk::Conversations::forEachPieceInFile(file, "claude", INT64_MAX, [&](const vesk::Conversations::Piece& p) {
    ++pieces;
    bytes += p.text.size();
  });
  if (!walked) {
    std::fprintf(stderr, "%s\n", walked.error().description().c_str());
    return 1;
  }
  struct rusage usage {};
  // Asked after the walk, because ru_maxrss is the highest resident size so far. Linux gives it in
  // kilobytes, so 204800 prints as 200.0 MB.
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%zu pieces, %zu bytes, peak memory %.1f MB\n", pieces, bytes, static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}

}  // namespace

// argc counts the program's name too, so argc == 4 means a command with two arguments. A known
// command with the wrong number of arguments falls through to the usage text and status 2. Without
// LIMIT, list uses 50.
int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "generate-home" && argc == 4) return generateHome(argv[2], std::atoi(argv[3]));
  if (command == "list" && argc >= 3) return list(argv[2], argc > 3 ? std::atoll(argv[3]) : 50);
  if (command == "generate-transcript" && (argc == 4 || argc == 5)) {
    return generateTranscript(argv[2], std::atol(argv[3]), argc == 5 && std::string(argv[4]) == "short");
  }
  if (command == "read" && argc == 3) return read(argv[2]);
  std::fprintf(stderr,
               "usage: conversations generate-home DIR COUNT | list DIR [LIMIT] | generate-transcript FILE MB [short] | "
               "read FILE\n");
  return 2;
}
