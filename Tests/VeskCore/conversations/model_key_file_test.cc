/*
 * Stores, reads and removes a model key in files under a temporary directory, checking both the
 * text and the permission bits. The outcome has three forms that callers must tell apart: a key, a
 * success without a key, and a failure. A missing or blank file is the second, while an oversized
 * file, a link or a folder is the third.
 */
#include "VeskCore/conversations/model_key_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vesk {
namespace model_key_file_test {
namespace {

// lstat() looks at a link itself, not at its target. A missing path gives 0.
unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(ModelKeyFile, StoredPrivately) {
  test::TempDir dir;
  auto file = dir / "keys/models/openai.key";
  EXPECT_EQ(*ModelKeyFile::load(file), std::nullopt);
  ASSERT_TRUE(ModelKeyFile::save(file, "  sk-first\n"));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(dir / "keys"), 0700u);
  EXPECT_EQ(modeOf(dir / "keys/models"), 0700u);
  EXPECT_EQ(test::readFile(file), "sk-first");
  ASSERT_TRUE(ModelKeyFile::save(file, "sk-second"));
  EXPECT_EQ(*ModelKeyFile::load(file), "sk-second");
  ASSERT_TRUE(ModelKeyFile::remove(file));
  EXPECT_EQ(*ModelKeyFile::load(file), std::nullopt);
  // Removing a file that is already gone succeeds.
  EXPECT_TRUE(ModelKeyFile::remove(file));
}

TEST(ModelKeyFile, HostileFiles) {
  test::TempDir dir;
  // A key file written by hand, readable by others, is made private when read.
  auto loose = dir.write("loose.key", "sk-loose\n");
  ::chmod(loose.c_str(), 0644);
  EXPECT_EQ(*ModelKeyFile::load(loose), "sk-loose");
  EXPECT_EQ(modeOf(loose), 0600u);

  EXPECT_EQ(*ModelKeyFile::load(dir.write("blank.key", " \n")), std::nullopt);
  EXPECT_FALSE(ModelKeyFile::load(dir.write("huge.key", std::string(100000, 'k'))));
  std::filesystem::create_symlink(loose, dir / "link.key");
  // The target loads well on its own, so the link is the reason for the failure.
  EXPECT_FALSE(ModelKeyFile::load(dir / "link.key"));
  std::filesystem::create_directory(dir / "folder.key");
  EXPECT_FALSE(ModelKeyFile::load(dir / "folder.key"));
}

}  // namespace
}  // namespace model_key_file_test
}  // namespace vesk
