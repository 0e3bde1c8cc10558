// Real git repositories made by tests: git run in a folder with a fixed
// identity and no user or system configuration.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vesk::test {

// Runs git in `folder`; fails the test (with git's errors) when git does.
std::string git(const std::filesystem::path& folder, const std::vector<std::string>& args);

// Makes `folder` (and its parents) a new repository on branch "main".
void initRepository(const std::filesystem::path& folder);

// Stages everything in the repository and commits it.
void commitAll(const std::filesystem::path& folder, const std::string& message = "commit");

}  // namespace vesk::test
