// sightings generate HOME [PROJECTS TRANSCRIPTS]: writes a heavy agent home:
//   Claude Code projects, each with transcripts dated one second apart whose
//   first line names the project's folder; every tenth project's three
//   newest transcripts name none, so older ones are read too.
// sightings run HOME: gathers the sightings of HOME and prints one folder a line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "VeskCore/workspace/recent_places.h"

namespace {

namespace fs = std::filesystem;

// A few kilobytes of transcript after the first line.
std::string body() {
  std::string text;
  for (int i = 0; i < 6; ++i) {
    text += fmt::format(
        R"({{"type":"assistant","message":{{"role":"assistant","content":[{{"type":"text","text":"Step {} of the change: )"
        R"(reading the files, running the tests and fixing what fails, with a longer explanation of why."}}]}},)"
        R"("uuid":"0000000{}-aaaa-bbbb-cccc-dddddddddddd","timestamp":"2026-03-01T10:00:0{}Z"}})"
        "\n",
        i, i, i);
  }
  return text;
}

int generate(const fs::path& home, int projects, int transcripts) {
  const std::string rest = body();
  const fs::path root = home / ".claude/projects";
  const std::int64_t base = 1'760'000'000;
  for (int p = 0; p < projects; ++p) {
    const std::string folder = fmt::format("/Users/me/code/project-{:03}", p);
    const fs::path project = root / fmt::format("-Users-me-code-project-{:03}", p);
    fs::create_directories(project);
    for (int t = 0; t < transcripts; ++t) {
      const bool unnamed = p % 10 == 0 && t >= transcripts - 3;
      std::string text = unnamed ? std::string(R"({"type":"summary","summary":"A session"})") + "\n"
                                 : fmt::format(R"({{"type":"user","cwd":"{}","sessionId":"s-{}","version":"2.0.1"}})"
                                               "\n",
                                               folder, t);
      text += rest;
      const fs::path file = project / fmt::format("{:08x}-{:04}.jsonl", p * 7919 + t * 104729, t);
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::perror(file.c_str());
        return 1;
      }
      const struct timespec times[2] = {{base + t, 0}, {base + t, 0}};
      ::futimens(fd, times);
      ::close(fd);
    }
  }
  return 0;
}

int run(const std::string& home) {
  auto found = vesk::RecentPlaces::sightings(home, std::chrono::system_clock::now());
  std::string out;
  for (const auto& sighting : found) out += sighting.path + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "generate" && (argc == 3 || argc == 5)) {
    int projects = argc == 5 ? std::atoi(argv[3]) : 300;
    int transcripts = argc == 5 ? std::atoi(argv[4]) : 1000;
    return generate(argv[2], projects, transcripts);
  }
  if (command == "run" && argc == 3) return run(argv[2]);
  std::fprintf(stderr, "usage: sightings generate HOME [PROJECTS TRANSCRIPTS] | sightings run HOME\n");
  return 64;
}
