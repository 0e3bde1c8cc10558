// Reading where a symbolic link points, never through a cut buffer.
// Stateless; any thread.
#pragma once

#include <string>

#include <tl/expected.hpp>

namespace vesk::platform {

// The link's destination text; the errno of readlink on failure, ENAMETOOLONG
// when the destination fills a PATH_MAX buffer (it may have been cut).
tl::expected<std::string, int> readLinkTarget(const std::string& path);

// Whether lstat finds a symbolic link at path.
bool isSymbolicLink(const std::string& path);

// The folder part of a path: "" for a bare name, "/" for an entry of the root.
std::string folderOf(const std::string& path);

// The last component of a path ("" when it ends in "/").
std::string lastComponentOf(const std::string& path);

}  // namespace vesk::platform
