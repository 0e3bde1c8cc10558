// Repository files as a downloaded folder may hold them, naming what git
// itself would never add: an index entry renamed in place (its checksum made
// anew, so git reads it), and a worktree record that names any folder.
#pragma once

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/git_repository.h"
#include "support/temp_dir.h"

namespace vesk::test {

// Renames the index entry `placeholder` to `name` (of the same length, and
// sorting in the same place) in the index file `index`, and writes the
// index's closing checksum anew.
inline void renameIndexEntry(const std::filesystem::path& index, const std::string& placeholder,
                             const std::string& name) {
  ASSERT_EQ(placeholder.size(), name.size());
  std::string bytes = readFile(index);
  ASSERT_GT(bytes.size(), 32u);
  const std::size_t at = bytes.find(placeholder + '\0');
  ASSERT_NE(at, std::string::npos) << "no entry " << placeholder;
  bytes.replace(at, name.size(), name);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size() - SHA_DIGEST_LENGTH, digest);
  bytes.replace(bytes.size() - SHA_DIGEST_LENGTH, SHA_DIGEST_LENGTH, reinterpret_cast<const char*>(digest),
                SHA_DIGEST_LENGTH);
  std::ofstream(index, std::ios::binary | std::ios::trunc) << bytes;
}

// Stages `contents` in `repo`'s index as the entry `name`, which git would
// refuse to add (such as "../secret/key"): the entry is added under a
// placeholder of the same length and renamed in the index file.
inline void stageRefusedPath(const std::filesystem::path& repo, const std::string& name, const std::string& contents) {
  std::string placeholder = name;
  for (char& c : placeholder) {
    if (c == '.') c = ',';
  }
  const std::filesystem::path blobFile = repo.parent_path() / ("blob-" + std::to_string(name.size()));
  std::ofstream(blobFile, std::ios::binary | std::ios::trunc) << contents;
  std::string blob = git(repo, {"hash-object", "-w", "--", blobFile.string()});
  if (!blob.empty()) blob.pop_back();
  git(repo, {"update-index", "--add", "--cacheinfo", "100644," + blob + "," + placeholder});
  renameIndexEntry(repo / ".git/index", placeholder, name);
}

// Records a worktree of `repo` named `id`, on `branch`, whose folder git
// takes from the record alone: `folder` may be any folder at all.
inline void recordWorktree(const std::filesystem::path& repo, const std::string& id, const std::string& branch,
                           const std::string& folder) {
  const std::filesystem::path record = repo / ".git/worktrees" / id;
  std::filesystem::create_directories(record);
  std::ofstream(record / "HEAD") << "ref: refs/heads/" << branch << "\n";
  std::ofstream(record / "commondir") << "../..\n";
  std::ofstream(record / "gitdir") << folder << "/.git\n";
}

}  // namespace vesk::test
