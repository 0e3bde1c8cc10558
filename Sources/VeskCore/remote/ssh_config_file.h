// SSHConfigFile: SSH servers as a person names them, before any connection
// exists. Lists the hosts of the person's SSH configuration (with its
// Include files), tells from the known-hosts file whether the person uses
// servers of their own, and turns typed or pasted text (a host, a user and
// host with a port, an ssh command line, an "ssh://" address) into the
// destination a connection is keyed by. Runs nothing; reads only the two
// files and what they include. Stateless; any thread.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::SSHConfigFile {

// One concrete host of a configuration (patterns are never hosts).
struct Host {
  std::string alias;
  std::optional<std::string> hostName;  // the first HostName that applied
  std::optional<std::string> user;      // the first User that applied

  // The subtitle under the alias: "user@hostName" or "hostName" when the
  // host name differs from the alias; else "as " and the user; else nothing.
  std::optional<std::string> detail() const;
  bool operator==(const Host&) const = default;
};

// The hosts of one Include argument, in order.
using IncludeHandler = std::function<std::vector<Host>(const std::string& argument)>;

// Bounds on what one configuration may make us read.
struct ReadLimits {
  std::size_t fileBytes = 1048576;   // a larger file (or anything not a regular file) is skipped
  std::size_t files = 256;           // files read in all, the first one included
  std::size_t depth = 16;            // nested Include levels
  std::size_t matchesPerInclude = 256;  // paths one Include pattern may give
  std::size_t hosts = 4096;             // hosts listed
};

// The hosts of a configuration, and whether a limit left some out.
struct HostList {
  std::vector<Host> hosts;
  std::optional<std::string> limitNote;  // the sentence telling the person so
};

// The fixed host names of public code-hosting services, lower case.
const std::set<std::string>& codeHosts();

// VESK_SSH_CONFIG when set (even empty), else ~/.ssh/config.
std::string defaultPath();
// VESK_SSH_KNOWN_HOSTS when set (even empty), else ~/.ssh/known_hosts.
std::string defaultKnownHostsPath();

// The hosts of a configuration file and the files it includes, the first
// entry of each alias, in order, each one a connection accepts
// (isUsableDestination). A file that cannot be read counts as empty; a file
// already read is not read again, so Include loops end. A file larger than
// the limit gives the hosts of its first part; each limit reached says so in
// limitNote.
HostList listHosts(const std::string& path, const ReadLimits& limits = {});
// listHosts' hosts alone.
std::vector<Host> hosts(const std::string& path, const ReadLimits& limits = {});

// The hosts of one file's text, with the handler's hosts at the place of
// each Include argument.
std::vector<Host> parse(std::string_view text, const IncludeHandler& including);

// The paths an Include argument names: "~" expanded, a relative one taken
// under ~/.ssh, then matched as a wildcard pattern in glob's order; at most
// `limit` paths. No match gives none.
std::vector<std::string> expand(const std::string& argument, std::size_t limit = 256);

// The destination in the text: the host (or user, "@" and host) as written,
// or "ssh://" + host + ":" + port when a port was given with "-p" or after a
// final ":". Nothing for an empty text, an option other than "-p", a second
// host word (a remote command), or a host holding anything but letters,
// numbers and "@", ".", "-", "_", ":", "[", "]", "%".
std::optional<std::string> destination(std::string_view text);

// The destination of an ssh command line's arguments (without "ssh"): "-l"
// and "-p" (joined or apart) and the flags that take no value are read;
// nothing for any other option, a remote command or a bad user.
std::optional<std::string> destination(const std::vector<std::string>& sshArguments);

// Whether a destination may be given to ssh, checked whole: "[user@]host"
// or "ssh://[user@]host[:port]" (the host in brackets when it holds ":").
// A user holds only letters, marks and numbers of any script and ".", "-",
// "_"; a host those and ":" with "%" for an IPv6 zone (and "[" and "]"
// outside an address); the
// port is 1 to 65535. No user or host is empty, "." or "..", or starts with
// "-", which ssh would read as an option. Everything else (white space,
// control characters, shell signs that a ProxyCommand's shell would read) is
// refused.
bool isUsableDestination(std::string_view destination);

// The destination without a leading "ssh://".
std::string displayName(std::string_view destination);

// Full-width punctuation that input methods type in place of ~ / . : @ - _
// written as ASCII (the ideographic comma as "/").
std::string halfWidth(std::string_view text);

// Whether the configuration names any host, or else the known-hosts file
// any server that is not a code host.
bool usesServers(const std::string& configPath, const std::string& knownHostsPath);

// Whether a known-hosts text names a server that is not a code host; a
// hashed name counts as a server.
bool hasServers(std::string_view knownHosts);

}  // namespace vesk::SSHConfigFile
