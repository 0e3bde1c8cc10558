// The guard's findings kept on disk for later processes: a store of another
// instance (a later process) answers what one kept, and every slot that is
// not plainly a finding of this key, in this form, in the person's own
// folder, answers nothing.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "VeskCore/git/git_look_store.h"
#include "support/temp_dir.h"

namespace vesk {
namespace git_look_store_test {
namespace {

namespace fs = std::filesystem;

std::string recalled(GitLookStore& store, const std::string& key) {
  gitguard::Bytes value;
  if (!store.recall(key.data(), key.size(), value)) return "<none>";
  return std::string(value.data(), value.size());
}

void keep(GitLookStore& store, const std::string& key, const std::string& value) {
  store.keep(key.data(), key.size(), value.data(), value.size());
}

// A key that lands in the same slot as `key`.
std::string sharingTheSlot(const GitLookStore& store, const std::string& key) {
  const fs::path slot = store.slotOf(key.data(), key.size());
  for (int i = 0;; ++i) {
    std::string other = key + "-" + std::to_string(i);
    if (store.slotOf(other.data(), other.size()) == slot) return other;
  }
}

std::string contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& file, const std::string& bytes) {
  fs::remove(file);
  std::ofstream(file, std::ios::binary) << bytes;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(GitLookStore, ALaterProcessRecallsWhatOneKept) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "support/git-looks";
  const std::string key("S/repo\0env", 10);  // keys hold NUL bytes
  const std::string value("\0\1witnesses and names", 21);
  {
    GitLookStore first(folder);
    EXPECT_EQ(recalled(first, key), "<none>");
    keep(first, key, value);
  }
  GitLookStore later(folder);
  EXPECT_EQ(recalled(later, key), value);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(later.slotOf(key.data(), key.size())).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Another key in the same slot is kept beside it; keeping a key again replaces its finding.
  const std::string other = sharingTheSlot(later, key);
  keep(later, other, "other");
  keep(later, key, "again");
  EXPECT_EQ(recalled(later, other), "other");
  EXPECT_EQ(recalled(later, key), "again");
}

// A slot holds the latest findings its bound has room for: the oldest goes first.
TEST(GitLookStore, AFullSlotLetsItsOldestFindingGo) {
  test::TempDir dir;
  GitLookStore store(dir.path() / "looks");
  const std::string first = "first";
  const std::string big(GitLookStore::kMostFileBytes / 3, 'v');
  keep(store, first, "oldest");
  const std::string second = sharingTheSlot(store, first);
  const std::string third = sharingTheSlot(store, second);
  keep(store, second, big);
  keep(store, third, big);
  EXPECT_EQ(recalled(store, first), "oldest");
  keep(store, sharingTheSlot(store, third), big);
  EXPECT_EQ(recalled(store, first), "<none>");
  EXPECT_EQ(recalled(store, third), big);
  EXPECT_LE(fs::file_size(store.slotOf(first.data(), first.size())), GitLookStore::kMostFileBytes);
}

TEST(GitLookStore, AFindingOverTheBoundIsNotKept) {
  test::TempDir dir;
  GitLookStore store(dir.path() / "looks");
  keep(store, "key", std::string(GitLookStore::kMostFileBytes, 'v'));
  EXPECT_EQ(recalled(store, "key"), "<none>");
  EXPECT_FALSE(fs::exists(store.slotOf("key", 3)));
}

// Threads and processes keeping findings of one slot at once lose none
// (each waits for the lock as long as it takes).
TEST(GitLookStore, KeepersAtOnceLoseNothing) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "looks";
  constexpr std::chrono::seconds kWait{60};
  GitLookStore store(folder, kWait);
  std::vector<std::string> keys{"k"};
  while (keys.size() < 8) keys.push_back(sharingTheSlot(store, keys.back()));
  std::vector<pid_t> children;
  for (std::size_t i = 4; i < keys.size(); ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      GitLookStore own(folder, kWait);
      keep(own, keys[i], "value of " + keys[i]);
      ::_exit(0);
    }
    children.push_back(child);
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 4; ++i) threads.emplace_back([&, i] { keep(store, keys[i], "value of " + keys[i]); });
  for (std::thread& thread : threads) thread.join();
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (const std::string& key : keys) EXPECT_EQ(recalled(store, key), "value of " + key);
}

// A process whose files may not grow to a slot's bound keeps nothing rather
// than being ended by the write (SIGXFSZ).
TEST(GitLookStore, AFileSizeLimitKeepsNothingAndEndsNothing) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "looks";
  const pid_t child = ::fork();
  if (child == 0) {
    struct rlimit limit {16 * 1024, 16 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    GitLookStore store(folder);
    keep(store, "key", std::string(32 * 1024, 'v'));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  GitLookStore store(folder);
  EXPECT_EQ(recalled(store, "key"), "<none>");
}

// Only a slot file of the store's own is ever replaced: anything else at
// its name stays as it is, and holds no finding.
TEST(GitLookStore, WhatIsNotItsOwnIsNeverReplaced) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "looks";
  GitLookStore store(folder);
  keep(store, "first", "kept");
  const fs::path slot = store.slotOf("first", 5);
  const struct {
    const char* name;
    std::string bytes;
  } foreign[] = {{"the person's text", "notes of mine\n"},
                 {"larger than a slot", "vesk git look 2\n" + std::string(GitLookStore::kMostFileBytes, 'x')}};
  for (const auto& row : foreign) {
    SCOPED_TRACE(row.name);
    writeBytes(slot, row.bytes);
    keep(store, "first", "again");
    EXPECT_EQ(contentOf(slot), row.bytes);
    EXPECT_EQ(recalled(store, "first"), "<none>");
  }
  // A link in the slot's place, to nothing or to a file, is never written through.
  fs::remove(slot);
  fs::create_symlink(dir.path() / "elsewhere", slot);
  keep(store, "first", "again");
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  EXPECT_TRUE(fs::is_symlink(slot));
}

// Slots that are no finding: each leaves the store answering nothing (and
// never waiting on what stands there).
struct Spoiled {
  const char* name;
  std::function<void(const fs::path& folder, const fs::path& slot)> spoil;
};

std::ostream& operator<<(std::ostream& out, const Spoiled& row) { return out << row.name; }

class SpoiledSlot : public ::testing::TestWithParam<Spoiled> {};

TEST_P(SpoiledSlot, AnswersNothing) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "looks";
  GitLookStore store(folder);
  const std::string key = "I/repo/.git/index";
  keep(store, key, "gitlinks");
  ASSERT_EQ(recalled(store, key), "gitlinks");
  GetParam().spoil(folder, store.slotOf(key.data(), key.size()));
  EXPECT_EQ(recalled(store, key), "<none>");
  fs::permissions(folder, fs::perms::owner_all);
}

INSTANTIATE_TEST_SUITE_P(
    Slots, SpoiledSlot,
    ::testing::Values(
        Spoiled{"AnotherForm",
                [](const fs::path&, const fs::path& slot) {
                  std::string bytes = contentOf(slot);
                  bytes.replace(bytes.find('\n') - 1, 1, "0");
                  writeBytes(slot, bytes);
                }},
        Spoiled{"CutShort", [](const fs::path&, const fs::path& slot) { writeBytes(slot, contentOf(slot).substr(0, 20)); }},
        Spoiled{"KeyLengthPastTheEnd",
                [](const fs::path&, const fs::path& slot) {
                  std::string bytes = contentOf(slot);
                  bytes[bytes.find('\n') + 1] = '\x7f';
                  writeBytes(slot, bytes);
                }},
        Spoiled{"GrownPastTheBound",
                [](const fs::path&, const fs::path& slot) {
                  writeBytes(slot, contentOf(slot) + std::string(GitLookStore::kMostFileBytes, 'x'));
                }},
        Spoiled{"WritableByOthers",
                [](const fs::path&, const fs::path& slot) {
                  fs::permissions(slot, fs::perms::group_write, fs::perm_options::add);
                }},
        Spoiled{"FolderWritableByOthers",
                [](const fs::path& folder, const fs::path&) {
                  fs::permissions(folder, fs::perms::others_write, fs::perm_options::add);
                }},
        Spoiled{"ALinkToTheFinding",
                [](const fs::path& folder, const fs::path& slot) {
                  fs::rename(slot, folder / "elsewhere");
                  fs::create_symlink(folder / "elsewhere", slot);
                }},
        Spoiled{"AFolderLinkedInPlace",
                [](const fs::path& folder, const fs::path&) {
                  fs::rename(folder, folder.string() + "-real");
                  fs::create_symlink(folder.string() + "-real", folder);
                }},
        Spoiled{"APipe",
                [](const fs::path&, const fs::path& slot) {
                  fs::remove(slot);
                  ASSERT_EQ(::mkfifo(slot.c_str(), 0600), 0);
                }}),
    [](const ::testing::TestParamInfo<Spoiled>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace git_look_store_test
}  // namespace vesk
