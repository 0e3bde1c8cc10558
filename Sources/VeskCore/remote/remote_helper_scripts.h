// The shell scripts that install the remote program on a server: make and
// check the private folders, check the installed version, receive an upload
// and tidy away versions nobody uses and sockets of ended forwards. Each answers the script's text, every
// path in it quoted with ShellQuote. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vesk::RemoteHelperScripts {

// Makes the folder, and succeeds only when it belongs to the user, is not a
// symbolic link and could be set to mode 700.
std::string ours(const std::string& path);

// Makes and checks the base, bin and run folders (and the run folder's parent
// when it lies outside the base), then prints the installed program's version
// and renews the version folder's time.
std::string check(const std::string& base, const std::string& versioned, const std::string& run);

// Takes the program on standard input into a private temporary file, checks
// its size and (with sha256sum or shasum on the server) its digest, moves it
// into place and prints its version. The folders are checked as by check().
std::string upload(const std::string& base, const std::string& versioned, const std::string& run,
                   std::uint64_t size, const std::string& sha256);

// In the bin folder: the version folder's `vesk` link, removal of other
// version folders older than `days` that no process runs from, and the bin
// folder's `vesk` and `vesk-remote` links. Always ends with success.
std::string tidy(const std::string& versioned, int days);

// In the run folder: removes the sockets of port forwards (fwd-, eight hex
// digits, .sock) that are the user's own and that refuse a connection: the
// server leaves them behind when the master that held the forward ends. Run
// by the installed program (its `tidy-forwards` job), which keeps everything
// on storage other machines may share. Always ends with success.
std::string tidyForwards(const std::string& versioned, const std::string& run);

}  // namespace vesk::RemoteHelperScripts
