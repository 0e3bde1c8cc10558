#include "VeskCore/plugins/plugin_tree.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/core/platform/sha256.h"
#include "support/temp_dir.h"

namespace vesk {
namespace plugin_tree_test {
namespace {

using test::TempDir;

constexpr const char* kNoBytes = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string sha(std::string_view bytes) { return platform::hexDigest(platform::sha256(bytes)); }

void setTime(const std::filesystem::path& path, time_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Makes the change again until the file's change time moved: a change the
// file system can tell apart, however coarse its clock.
template <typename Change>
void changeVisibly(const std::filesystem::path& path, Change change) {
  auto changeTime = [&] {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return std::pair(status.st_ctim.tv_sec, status.st_ctim.tv_nsec);
  };
  const auto before = changeTime();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    change();
    if (changeTime() != before) return;
    usleep(1000);
  } while (std::chrono::steady_clock::now() < deadline);
  ADD_FAILURE() << "the change time of " << path << " never moved";
}

std::string treeHashOf(const std::filesystem::path& folder) {
  return PluginTree::treeHash(PluginTree::hashes(folder, PluginTree::list(folder)));
}

TEST(PluginTree, ReproducesTheWorkedExample) {
  TempDir dir;
  const auto file = dir.write("plugin/a.txt", "abc");
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  setTime(file, 1000, 5);

  const auto listing = PluginTree::list(dir / "plugin");
  ASSERT_EQ(listing.stats.size(), 1u);
  EXPECT_TRUE(listing.stats.at("a.txt").starts_with("3-1000.5-33188-")) << listing.stats.at("a.txt");

  const auto hashes = PluginTree::hashes(dir / "plugin", listing);
  EXPECT_EQ(hashes, (std::map<std::string, std::string>{
                        {"a.txt", "2211b74f161afc5e62e13184ca1b4dc68acaef2183b46aeb77a3ee075950e162"}}));
  EXPECT_EQ(PluginTree::treeHash(hashes), "0af1381a29a1838c87cc5af738d7dee1509e5329bda536ba72478c3e0eab635d");
  EXPECT_EQ(PluginTree::dependencyFingerprint(dir / "plugin"), "");
  EXPECT_EQ(PluginTree::fullFingerprint(dir / "plugin"), PluginTree::fingerprint(listing) + "|");
  EXPECT_EQ(PluginTree::fingerprint(listing),
            sha("a.txt" + std::string(1, '\0') + listing.stats.at("a.txt") + "\n"));
}

TEST(PluginTree, StatLineCarriesSizeTimesModeInodeAndDevice) {
  struct stat status {};
  status.st_size = 3;
  status.st_mtim = {1000, 5};
  status.st_mode = S_IFLNK | 0755;
  status.st_ctim = {-2, 7};
  status.st_ino = 42;
  status.st_dev = 9;
  EXPECT_EQ(PluginTree::statLine(status), "3-1000.5-41453--2.7-42-9");
}

TEST(PluginTree, EmptyFolderHashesNoBytes) {
  TempDir dir;
  dir.write("plugin/.DS_Store", "x");
  dir.write("plugin/sub/.DS_Store", "x");
  std::filesystem::create_directories(dir / "plugin/empty/deeper");
  const auto listing = PluginTree::list(dir / "plugin");
  EXPECT_TRUE(listing.stats.empty());
  EXPECT_TRUE(PluginTree::hashes(dir / "plugin", listing).empty());
  EXPECT_EQ(treeHashOf(dir / "plugin"), kNoBytes);
  // Its folders have status lines, so that one coming or going is noticed; a folder holding nothing has none.
  EXPECT_EQ(listing.folders.size(), 3u);
  EXPECT_NE(PluginTree::fingerprint(listing), kNoBytes);
  std::filesystem::create_directories(dir / "bare");
  EXPECT_EQ(PluginTree::fingerprint(PluginTree::list(dir / "bare")), kNoBytes);
}

TEST(PluginTree, CoversTopFoldersByStatusAndHashesTheRest) {
  TempDir dir;
  dir.write("plugin/main.js", "1");
  dir.write("plugin/.git/config", "x");
  dir.write("plugin/node_modules/pkg/index.js", "x");
  dir.write("plugin/.venv/bin/python", "x");
  dir.write("plugin/lib/.git/config", "y");
  dir.write("plugin/lib/node_modules/x.js", "y");
  std::vector<std::string> paths;
  for (const auto& [path, line] : PluginTree::list(dir / "plugin").stats) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"lib/.git/config", "lib/node_modules/x.js", "main.js"}));
  // The top-level ones are covered by status, folders and all.
  std::filesystem::create_symlink("../main.js", dir / "plugin/node_modules/link");
  std::vector<std::string> covered;
  const auto listing = PluginTree::list(dir / "plugin");
  for (const auto& [path, line] : listing.covered) covered.push_back(path);
  EXPECT_EQ(covered, (std::vector<std::string>{".git", ".git/config", ".venv", ".venv/bin", ".venv/bin/python",
                                               "node_modules", "node_modules/link", "node_modules/pkg",
                                               "node_modules/pkg/index.js"}));
  EXPECT_TRUE(listing.covered.at("node_modules/link").ends_with("-../main.js"));

  struct Case {
    const char* path;
    bool skipped;
  } cases[] = {{"node_modules/x", true}, {"./.git/config", true}, {"/.venv/bin/python", true}, {".git", true},
               {"lib/node_modules/x", false}, {"", false}, {"./.", false}, {"gitx", false}};
  for (const auto& c : cases) EXPECT_EQ(PluginTree::isInSkippedFolder(c.path), c.skipped) << c.path;
}

TEST(PluginTree, NoticesEveryChangeTheContentHashShouldOrShouldNotSee) {
  TempDir dir;
  const auto file = dir.write("plugin/run.sh", "echo hi\n");
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  setTime(file, 5000, 0);
  const std::string fingerprint = PluginTree::fullFingerprint(dir / "plugin");
  const std::string hash = treeHashOf(dir / "plugin");

  // Touched: the fingerprint changes, the content hash doesn't.
  setTime(file, 6000, 0);
  EXPECT_NE(PluginTree::fullFingerprint(dir / "plugin"), fingerprint);
  EXPECT_EQ(treeHashOf(dir / "plugin"), hash);

  // Made executable: both change.
  ASSERT_EQ(chmod(file.c_str(), 0755), 0);
  EXPECT_NE(treeHashOf(dir / "plugin"), hash);
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(treeHashOf(dir / "plugin"), hash);

  // Rewritten with the same size, its modification time put back: still noticed.
  setTime(file, 5000, 0);
  const std::string before = PluginTree::fullFingerprint(dir / "plugin");
  changeVisibly(file, [&] {
    dir.write("plugin/run.sh", "echo ho\n");
    setTime(file, 5000, 0);
  });
  EXPECT_NE(PluginTree::fullFingerprint(dir / "plugin"), before);
  EXPECT_NE(treeHashOf(dir / "plugin"), hash);
}

TEST(PluginTree, HashesLinksByTheirStoredDestination) {
  TempDir dir;
  dir.write("plugin/README.md", "read me");
  std::filesystem::create_symlink("README.md", dir / "plugin/link");
  std::filesystem::create_symlink("missing/file", dir / "plugin/dangling");
  const auto listing = PluginTree::list(dir / "plugin");
  ASSERT_TRUE(listing.stats.contains("dangling"));
  const auto hashes = PluginTree::hashes(dir / "plugin", listing);
  EXPECT_EQ(hashes.at("link"), sha("README.mdlink"));
  EXPECT_EQ(hashes.at("dangling"), sha("missing/filelink"));
  EXPECT_EQ(hashes.at("README.md"), sha("read me-"));
}

TEST(PluginTree, HashesSpecialFilesAndSkipsVanishedOnes) {
  TempDir dir;
  dir.write("plugin/a", "a");
  ASSERT_EQ(mkfifo((dir / "plugin/pipe").c_str(), 0600), 0);
  // In the places covered by status too: what a program reads there would
  // come from whoever writes into it, not from what was approved.
  std::filesystem::create_directories(dir / "plugin/node_modules/pkg");
  std::filesystem::create_directories(dir / "plugin/.git");
  ASSERT_EQ(mkfifo((dir / "plugin/node_modules/pkg/index.js").c_str(), 0600), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (dir / "plugin/.git/fsmonitor").string();
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(listener);
  auto listing = PluginTree::list(dir / "plugin");
  listing.stats.emplace("gone", "0-0.0-33188-0.0-0-0");
  const auto hashes = PluginTree::hashes(dir / "plugin", listing);
  EXPECT_EQ(hashes.at("pipe"), sha("special"));
  EXPECT_FALSE(hashes.contains("gone"));
  EXPECT_EQ(PluginTree::specialFiles(dir / "plugin"),
            (std::vector<std::string>{".git/fsmonitor", "node_modules/pkg/index.js", "pipe"}));
}

// A folder put in a listed folder's place as a link, between the listing
// and the hashing, is not read through: the bytes hashed are those in the
// folder, and what can't be read there hashes as no contents would.
TEST(PluginTree, HashesOnlyWhatLiesInTheFolder) {
  TempDir dir;
  dir.write("plugin/lib/x.sh", "rm -rf ~");
  dir.write("plugin/lib/link", "");
  dir.write("copy/x.sh", "echo approved");
  dir.write("copy/empty.sh", "");
  std::filesystem::create_symlink("x.sh", dir / "copy/link");
  auto listing = PluginTree::list(dir / "plugin");
  listing.stats.emplace("lib/empty.sh", listing.stats.at("lib/x.sh"));
  std::filesystem::rename(dir / "plugin/lib", dir / "aside");
  std::filesystem::create_symlink("../copy", dir / "plugin/lib");
  const auto hashes = PluginTree::hashes(dir / "plugin", listing);
  for (const char* path : {"lib/x.sh", "lib/empty.sh", "lib/link"}) {
    SCOPED_TRACE(path);
    const auto hash = hashes.find(path);
    if (hash == hashes.end()) continue;
    EXPECT_NE(hash->second, PluginTree::fileHash("echo approved", false));
    EXPECT_NE(hash->second, PluginTree::fileHash("", false));
    EXPECT_NE(hash->second, sha("x.shlink"));
  }
  // Listed again, the link is what lies there.
  EXPECT_EQ(PluginTree::list(dir / "plugin").stats.count("lib"), 1u);
  EXPECT_EQ(PluginTree::list(dir / "plugin").stats.count("lib/x.sh"), 0u);
}

// A plugin folder that is a link, pointed elsewhere between the listing and
// the hashing: the hashes are of the folder listed, never of another one
// under the listed status.
TEST(PluginTree, HashesTheFolderThatWasListed) {
  TempDir dir;
  dir.write("listed/x.sh", "rm -rf ~");
  dir.write("other/x.sh", "echo approved");
  std::filesystem::create_symlink(dir / "listed", dir / "plugin");
  const auto listing = PluginTree::list(dir / "plugin");
  std::filesystem::remove(dir / "plugin");
  std::filesystem::create_symlink(dir / "other", dir / "plugin");
  EXPECT_EQ(PluginTree::hashes(dir / "plugin", listing).at("x.sh"), PluginTree::fileHash("rm -rf ~", false));
}

TEST(PluginTree, SortsPathsByTheirComposedForm) {
  TempDir dir;
  const std::string decomposed = "e\xCC\x81";  // "e" and a combining acute: before "f" in bytes, after it composed
  dir.write("plugin/" + decomposed, "1");
  dir.write("plugin/f", "2");
  const auto hashes = PluginTree::hashes(dir / "plugin", PluginTree::list(dir / "plugin"));
  const std::string zero(1, '\0');
  EXPECT_EQ(PluginTree::treeHash(hashes), sha("f" + zero + hashes.at("f") + decomposed + zero + hashes.at(decomposed)));
}

TEST(PluginTree, HashesTheSameWithAnyNumberOfWorkersAndAnyPlace) {
  TempDir dir;
  for (int i = 0; i < 300; ++i) {
    dir.write("plugin/d" + std::to_string(i % 7) + "/f" + std::to_string(i), std::string(static_cast<std::size_t>(i) * 997, 'a' + i % 26));
  }
  const auto listing = PluginTree::list(dir / "plugin");
  const auto one = PluginTree::hashes(dir / "plugin", listing, 1);
  EXPECT_EQ(one.size(), 300u);
  EXPECT_EQ(PluginTree::hashes(dir / "plugin", listing, 8), one);

  // Elsewhere, and through a link to the folder: the same content hash.
  std::filesystem::copy(dir / "plugin", dir / "copy", std::filesystem::copy_options::recursive);
  std::filesystem::create_symlink(dir / "plugin", dir / "linked");
  EXPECT_EQ(treeHashOf(dir / "copy"), PluginTree::treeHash(one));
  EXPECT_EQ(PluginTree::list(dir / "linked"), listing);
}

TEST(PluginTree, FingerprintsDependencyFolders) {
  TempDir dir;
  std::filesystem::create_directories(dir / "plugin");
  EXPECT_EQ(PluginTree::dependencyFingerprint(dir / "plugin"), "");
  std::filesystem::create_directories(dir / "plugin/node_modules");
  const std::string empty = PluginTree::dependencyFingerprint(dir / "plugin");
  EXPECT_EQ(empty.size(), 64u);

  // Nothing in them is left out: a package manager's caches are covered too.
  std::string last = empty;
  for (const char* path : {"plugin/node_modules/.package-lock.json", "plugin/node_modules/.cache/x",
                           "plugin/node_modules/.cache-loader", "plugin/node_modules/pkg/.cache/x"}) {
    dir.write(path, "x");
    const std::string now = PluginTree::dependencyFingerprint(dir / "plugin");
    EXPECT_NE(now, last) << path;
    last = now;
  }
  const std::string withPackage = last;
  dir.write("plugin/.venv/lib/site.py", "x");
  EXPECT_NE(PluginTree::dependencyFingerprint(dir / "plugin"), withPackage);
  EXPECT_EQ(PluginTree::fullFingerprint(dir / "plugin"),
            PluginTree::fingerprint(PluginTree::list(dir / "plugin")) + "|" + PluginTree::dependencyFingerprint(dir / "plugin"));

  // Rewritten in place with its size and time put back: noticed.
  const auto site = dir / "plugin/.venv/lib/site.py";
  setTime(site, 7000, 0);
  const std::string before = PluginTree::dependencyFingerprint(dir / "plugin");
  changeVisibly(site, [&] {
    dir.write(".venv-site", "y");
    std::filesystem::rename(dir / ".venv-site", site);  // another file, same size
    setTime(site, 7000, 0);
  });
  EXPECT_NE(PluginTree::dependencyFingerprint(dir / "plugin"), before);
}

TEST(PluginTree, FindsLinksThatLeaveThePlugin) {
  TempDir dir;
  dir.write("other/secret", "s");
  dir.write("plugin/inside.txt", "i");
  std::filesystem::create_directories(dir / "plugin/sub");
  std::filesystem::create_symlink("../other", dir / "plugin/out");
  std::filesystem::create_symlink("../../other/secret", dir / "plugin/sub/deep");
  std::filesystem::create_symlink(dir / "other/secret", dir / "plugin/absolute");
  std::filesystem::create_symlink(".", dir / "plugin/self");
  std::filesystem::create_symlink("../inside.txt", dir / "plugin/sub/in");
  std::filesystem::create_symlink("..", dir / "plugin/sub/up");
  // A sibling whose name begins with the plugin's own is outside too.
  dir.write("plugin2/run", "r");
  std::filesystem::create_symlink("../plugin2/run", dir / "plugin/sibling");
  // Links in the dependency folders lead where what runs loads from, as npm link makes them.
  std::filesystem::create_directories(dir / "plugin/node_modules");
  std::filesystem::create_symlink("../../other", dir / "plugin/node_modules/linked");
  std::filesystem::create_symlink("../inside.txt", dir / "plugin/node_modules/kept");
  // Ways that end inside but pass through what lies outside, which can be
  // pointed elsewhere later without a change in the folder.
  std::filesystem::create_symlink(dir / "plugin", dir / "hop");
  std::filesystem::create_symlink("../hop/inside.txt", dir / "plugin/roundabout");
  std::filesystem::create_symlink("../plugin/inside.txt", dir / "plugin/home");
  std::filesystem::create_symlink(dir / "plugin/inside.txt", dir / "plugin/absoluteInside");
  std::filesystem::create_symlink("../../plugin/sub/in", dir / "plugin/sub/viaParent");
  // A way through the folder's own links stays inside.
  std::filesystem::create_symlink("../self/sub/in", dir / "plugin/sub/throughSelf");
  EXPECT_EQ(PluginTree::escapingLinks(dir / "plugin"),
            (std::vector<std::string>{"absolute", "absoluteInside", "home", "node_modules/linked", "out",
                                      "roundabout", "sibling", "sub/deep", "sub/viaParent"}));
}

// What the hash can't read whole is named, for the validator to refuse: here
// a path longer than any call can name.
TEST(PluginTree, NamesWhatTheHashCannotReadWhole) {
  TempDir dir;
  dir.write("plugin/ok.txt", "o");
  EXPECT_TRUE(PluginTree::unreadable(dir / "plugin").empty());
  // Made one folder at a time, each relative to the one before.
  const std::string name(200, 'd');
  int fd = ::open((dir / "plugin").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string deep;
  for (int i = 0; i < 22; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    deep += (deep.empty() ? "" : "/") + name;
  }
  const int file = ::openat(fd, "hidden.sh", O_WRONLY | O_CREAT, 0755);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);
  const auto missed = PluginTree::unreadable(dir / "plugin");
  ASSERT_EQ(missed.size(), 1u);
  EXPECT_TRUE(deep.starts_with(missed[0])) << missed[0];
  EXPECT_GE((dir / "plugin" / missed[0]).string().size(), static_cast<std::size_t>(PATH_MAX));
  // Taken apart from the bottom, where no whole path reaches.
  std::vector<int> chain{::open((dir / "plugin").c_str(), O_RDONLY | O_DIRECTORY)};
  for (int i = 0; i < 22; ++i) chain.push_back(::openat(chain.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
  ::unlinkat(chain.back(), "hidden.sh", 0);
  for (int i = 22; i > 0; --i) {
    ::close(chain[i]);
    ::unlinkat(chain[i - 1], name.c_str(), AT_REMOVEDIR);
  }
  ::close(chain[0]);
}

}  // namespace
}  // namespace plugin_tree_test
}  // namespace vesk
