// A path as a person typed it on a command line, made absolute the way their
// shell and file manager see it. Reads the file system only to resolve ".."
// through links; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::TypedPath {

// The word with "~" alone or a leading "~/" taken as the home folder, joined
// to `cwd` unless it begins with "/", then standardised: "." parts and
// repeated "/" removed, ".." resolved through symbolic links where the folder
// exists, else by dropping the previous part; no trailing "/". Never fails.
std::string absolute(const std::string& word, const std::string& cwd);

// The standardised form of an absolute path, as above.
std::string standardized(const std::string& path);

// The non-empty parts between "/", in order; "." and ".." kept as they are.
std::vector<std::string> components(std::string_view path);

// The parts joined after a leading "/"; "/" for none.
std::string joinedPath(const std::vector<std::string>& parts);

}  // namespace vesk::TypedPath
