// The small file operations of a server's local mirror: folders, placeholders,
// times, removal. Errors of the local disk are ignored where the mirror can
// do without the step. Stateless; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VeskCore/core/platform/keyed_digest.h"

namespace vesk::MirrorFiles {

// A file's modification time in ms: seconds × 1000 + nanoseconds / 1,000,000.
std::int64_t modifiedOf(const struct stat& status);
// Whether a file one of the mirror's own renames or exchanges moved is
// still the version made or looked at: the same file, with the same size
// and modification time. The status time tells nothing here: the move
// itself sets it.
bool sameMovedVersion(const struct stat& now, const struct stat& then);
// Creates the folder with every missing parent (mode 0755); failures ignored.
void mkdirs(const std::string& path);
// Creates the folder and its missing parents with mode 0700, and makes an
// existing one of the user's 0700; false when it is not a folder of ours.
bool privateFolder(const std::string& path);
// Sets the access and modification times to `ms` (links not followed); a
// time below 1 does nothing; failures ignored.
void setModified(const std::string& path, std::int64_t ms);
// An empty file made exclusively (mode 0644, never truncating an existing
// one), missing folders made and tried once more, then given the time.
// Answers whether it made the file.
bool createPlaceholder(const std::string& path, std::int64_t ms);
// Removes a file, or a folder with everything in it; failures ignored.
void removeAll(const std::string& path);
// What the mirror keeps to know bytes it placed when it meets them again:
// a keyed digest under a key of its own, as text ("gmac:", the key and the
// tag in lower-case hex). The key stays on this machine, so no server can
// send bytes made to match another file's digest. A record of an earlier
// version holds a SHA-256 in lower-case hex instead, still understood.
class DigestStream {
 public:
  DigestStream();
  // Adds the bytes that come next.
  void update(std::string_view bytes);
  // The digest of all the bytes added; nothing when none can be taken. Once.
  std::optional<std::string> finish();

 private:
  std::optional<platform::DigestKey> key_;
  std::optional<platform::KeyedDigestStream> stream_;
};
// The digest of a file's bytes, read from an open descriptor, or from a
// regular file at a path (links not followed); nothing when it cannot be read.
std::optional<std::string> digestOf(int fd);
std::optional<std::string> digest(const std::string& path);
// Whether a text is a digest of either form.
bool isDigest(std::string_view text);
// Whether an open file's bytes are those `digest` was taken of; false when
// it cannot be read or the digest is none.
bool holds(int fd, std::string_view digest);

}  // namespace vesk::MirrorFiles
