// SSHConfigFile: SSH servers as a person names them, before any connection
// exists. Turns typed or pasted text (a host, a user and host with a port, an
// ssh command line, an "ssh://" address) into the destination a connection is
// keyed by. Runs nothing and reads nothing. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::SSHConfigFile {

// The destination in the text: the host (or user, "@" and host) as written,
// or "ssh://" + host + ":" + port when a port was given with "-p" or after a
// final ":". Nothing for an empty text, an option other than "-p", a second
// host word (a remote command), or a host holding anything but letters,
// numbers and "@", ".", "-", "_", ":", "[", "]", "%".
std::optional<std::string> destination(std::string_view text);

}  // namespace vesk::SSHConfigFile
