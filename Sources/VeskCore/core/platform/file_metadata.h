// Copying a file's metadata onto another file: the stand-in for copying with
// metadata flags only. Access lists travel as the system.posix_acl_* extended
// attributes. Stateless; any thread.
#pragma once

#include <string>

namespace vesk::platform {

enum MetadataParts : unsigned {
  kMetadataACL = 1u << 0,    // system.posix_acl_access and system.posix_acl_default
  kMetadataStat = 1u << 1,   // mode bits, access and modification times
  kMetadataXattr = 1u << 2,  // every other extended attribute
  kMetadataOwner = 1u << 3,  // owner and group
};

// Copies the chosen parts from the item at `from` (links not followed) to the
// open file `toFd`. Best effort: each part that cannot be read or set is skipped.
void copyMetadata(const std::string& from, int toFd, unsigned parts);

}  // namespace vesk::platform
