// Bounded reads of files inside plugin folders, which are outside data: only
// regular files (links followed), never blocking on a pipe put in a file's
// place, never more than a limit. While a HashedReads lives on a thread, the
// reads there of files inside its folder give only the bytes its content
// hashes were made from. Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vesk::PluginFileRead {

// The whole file when it is a regular file of at most `limit` bytes; nothing
// when it is missing, another kind of entry, larger, or can't be read.
std::optional<std::string> bytes(const std::filesystem::path& path, std::size_t limit);

// For its lifetime, on the thread that made it: a file that leads (links
// followed) inside `folder` to a path hashed in `hashes` (relative path ->
// PluginTree::fileHash) is given only when the bytes read hash to that
// value, and a path the content hash doesn't hold is given only in a covered
// place (PluginTree::isUnhashedPlace). So whatever is judged while it lives
// is what was hashed. `changed()` tells whether a read found a file other
// than the one hashed. Nests (the innermost holds).
class HashedReads {
 public:
  HashedReads(const std::filesystem::path& folder, const std::map<std::string, std::string>& hashes);
  ~HashedReads();
  HashedReads(const HashedReads&) = delete;
  HashedReads& operator=(const HashedReads&) = delete;

  bool changed() const { return changed_; }

 private:
  friend std::optional<std::string> bytes(const std::filesystem::path& path, std::size_t limit);
  std::string base_;
  const std::map<std::string, std::string>& hashes_;
  HashedReads* outer_;
  bool changed_ = false;
};

}  // namespace vesk::PluginFileRead
