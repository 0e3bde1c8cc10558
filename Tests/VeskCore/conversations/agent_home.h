// A temporary home with the three agents' folders, their variables pointing
// at them, transcripts written with chosen modification times, and shells to
// run the conversation scripts with: locally, or as a server runs `sh -s`.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "VeskCore/conversations/conversation_listing.h"
#include "VeskCore/core/process_run.h"
#include "support/temp_dir.h"

namespace vesk::test {

// How a script meets the tools: GNU find with -printf, GNU stat -c, or only
// a BSD-style stat -f (fakes on PATH refuse -printf and -c).
enum class Tools { findPrintf, gnuStat, bsdStat };

class AgentHome {
 public:
  AgentHome() {
    for (const char* folder : {"claude", "codex", "grok"}) std::filesystem::create_directories(dir.path() / folder);
    std::filesystem::create_directories(dir.path() / "home");
    std::filesystem::create_directories(dir.path() / "bin");
  }

  std::filesystem::path claude() const { return dir.path() / "claude"; }
  std::filesystem::path codex() const { return dir.path() / "codex"; }
  std::filesystem::path grok() const { return dir.path() / "grok"; }

  // Writes a transcript and sets its modification time; answers its path.
  std::filesystem::path transcript(const std::filesystem::path& path, std::string_view contents, std::int64_t seconds) const {
    std::filesystem::create_directories(path.parent_path());
    writeBytes(path, contents);
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path;
  }

  // The environment a script runs with: this home, the agents' variables and
  // a PATH whose first folder holds the fakes for `tools`.
  std::map<std::string, std::string> environment(Tools tools) const {
    auto bin = dir.path() / "bin" / (tools == Tools::findPrintf ? "gnu" : tools == Tools::gnuStat ? "stat-c" : "stat-f");
    std::filesystem::create_directories(bin);
    if (tools != Tools::findPrintf) {
      writeScript(bin / "find",
                  "#!/bin/sh\nfor a in \"$@\"; do case $a in -printf) echo 'find: -printf: unknown primary' >&2; "
                  "exit 1;; esac; done\nexec /usr/bin/find \"$@\"\n");
    }
    if (tools == Tools::bsdStat) {
      writeScript(bin / "stat",
                  "#!/bin/sh\n[ \"$1\" = -f ] || { echo 'stat: illegal option -- c' >&2; exit 1; }\n"
                  "format=$(printf '%s' \"$2\" | sed 's/%m/%Y/; s/%N/%n/'); shift 2; s=0\n"
                  "for f in \"$@\"; do /usr/bin/stat -c \"$format\" -- \"$f\" || s=1; done; exit $s\n");
    }
    return {{"PATH", bin.string() + ":/usr/bin:/bin"},
            {"HOME", (dir.path() / "home").string()},
            {"CLAUDE_CONFIG_DIR", claude().string()},
            {"CODEX_HOME", codex().string()},
            {"GROK_HOME", grok().string()}};
  }

  TempDir dir;

 private:
  static void writeBytes(const std::filesystem::path& path, std::string_view contents) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return;
    std::fwrite(contents.data(), 1, contents.size(), file);
    std::fclose(file);
  }
  static void writeScript(const std::filesystem::path& path, std::string_view text) {
    writeBytes(path, text);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
};

// A server connection that runs each command with /bin/sh -c here, as sshd
// runs it with the login shell, standard input fed.
class ShellServer : public RemoteServer {
 public:
  explicit ShellServer(std::map<std::string, std::string> environment) : environment_(std::move(environment)) {}
  const RemotePathMap& map() const override { return map_; }
  std::optional<RemoteResult> run(const std::string& command, const std::optional<std::string>& stdinBytes,
                                  double timeout) override {
    commands.push_back(command);
    ProcessRunOptions options;
    options.input = stdinBytes;
    options.timeout = timeout;
    auto ran = ProcessRun::wait(ProcessCommand{"/bin/sh", {"-c", command}, environment_, std::nullopt}, options);
    if (!ran || ran->timedOut) return std::nullopt;
    return RemoteResult{ran->exit.code, std::move(ran->output), std::move(ran->errors), false};
  }

  std::vector<std::string> commands;

 private:
  std::map<std::string, std::string> environment_;
  RemotePathMap map_{"dev@server", "/tmp/mirror/dev@server"};
};

}  // namespace vesk::test
