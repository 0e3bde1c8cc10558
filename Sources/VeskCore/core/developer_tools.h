// Whether the developer tools are installed, which programs in /usr/bin only
// stand in for them, and which git to run. Linux has no tool selector: the
// tools count as installed unless VESK_DEV_NO_DEVELOPER_TOOLS says otherwise.
// Every fixed path is taken under `root` (empty: the real one), so that tests
// can give a fake one. Any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vesk::DeveloperTools {

// VESK_DEV_NO_DEVELOPER_TOOLS is "1" or "all": the tools count as missing.
bool pretendMissing();
// VESK_DEV_NO_DEVELOPER_TOOLS is "all": git counts as missing too.
bool pretendNoGit();

// Whether the developer tools are installed. Where root/usr/bin/xcode-select
// exists it is asked with "-p" and its answer counts only with exit status 0
// and an executable usr/bin/git below the folder it names; where it does not,
// the tools count as installed. A found answer is kept for the process. On the
// process event thread nothing is waited for: a kept answer, else false.
bool areInstalled(const std::string& root = {});

// True when the path, links resolved, lies in root/usr/bin and is the same file
// as root/usr/bin/git: a program that works only while the tools are installed.
bool isStandIn(const std::string& path, const std::string& root = {});

// False only for a stand-in while the tools are missing.
bool canRun(const std::string& path, const std::string& root = {});

// The git programs to try, in order: each absolute folder of the search path,
// then the fixed places (under root); each once.
std::vector<std::string> gitCandidates(const std::string& searchPath, const std::string& root = {});

// The git to run: root/usr/bin/git unless it is a stand-in while the tools are
// missing; else the first executable candidate from shellPath() and PATH that is
// no stand-in; nothing when there is none (or when pretending there is no git).
std::optional<std::string> git(const std::string& root = {});

// A search path the embedding app may set before lookups; the library only reads it.
std::optional<std::string> shellPath();
void setShellPath(std::optional<std::string> path);

}  // namespace vesk::DeveloperTools
