/*
 * A workspace file is turned into the folders to open: read loads the bytes under a size limit and
 * hands them to parse, which decodes them and sorts the entries into local and remote folders.
 * Local folders win; only when there are none are the remote folders of the first host taken, and
 * the remote ones left out are counted as skipped. Paths are handled as text, and whether a folder
 * exists is not checked.
 */
#include "VeskCore/workspace/code_workspace_importer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/jsonc.h"
#include "VeskCore/core/l10n.h"
#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/core/vesk_paths.h"
#include "VeskCore/core/web_address.h"
#include "VeskCore/remote/ssh_config_file.h"

namespace vesk {

std::string CodeWorkspaceImportError::description() const {
  if (kind == Kind::unreadable) return L10n::display("Could not read the workspace file: %@", {reason});
  return L10n::display("The workspace file lists no folders Vesk can open");
}

namespace CodeWorkspaceImporter {
namespace {

// Every "%" and two hexadecimal digits as its byte; nothing for a malformed
// escape or a result that is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
  auto out = percentDecodedStrictly(text);
  // Escapes can spell any byte, so the check has to follow the decoding: "%C3%A9" is "é", while
  // "%FF" is refused.
  if (!out || !utf8::isValid(*out)) return std::nullopt;
  return out;
}

// A host given as hexadecimal digits of a JSON object {"hostName", "user"}.
std::optional<std::string> hexHost(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = TextRules::hexDigitValue(text[i]);
    int low = TextRules::hexDigitValue(text[i + 1]);
    // Giving nothing here tells remoteFolder to keep the host as it was written.
    if (high < 0 || low < 0) return std::nullopt;
    // "7b" gives 7 * 16 + 11 = 123, the byte of "{".
    bytes += static_cast<char>(high * 16 + low);
  }
  // An ordinary host name can consist of hexadecimal digits too. "cafe" gets this far, but its
  // bytes 0xCA 0xFE are not JSON, so it stays a name.
  auto value = JSONValue::decode(bytes);
  if (!value) return std::nullopt;
  const JSONValue* hostName = (*value)["hostName"];
  if (!hostName || !hostName->stringValue()) return std::nullopt;
  const JSONValue* user = (*value)["user"];
  if (user && user->stringValue()) return *user->stringValue() + "@" + *hostName->stringValue();
  return *hostName->stringValue();
}

// Absolute and standard: no "." or ".." components and no trailing "/";
// links are not resolved.
std::string standardized(const std::filesystem::path& path) {
  // "/a/./b/../c/" becomes "/a/c/" and then loses its slash; the size test below keeps "/" itself.
  // Two spellings of one folder thus compare equal in parse, unless they differ by a link.
  std::string text = std::filesystem::absolute(path).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The local folder an entry names: its "path" (from the home folder for
// "~/", as it is when absolute, else below the file's folder), or the path of
// a file-scheme "uri".
std::optional<std::string> localPath(const JSONValue& entry, const std::filesystem::path& base) {
  std::filesystem::path path;
  // A string "path" takes precedence, and "uri" is then not read. An empty "path" names the base
  // folder itself.
  if (const JSONValue* p = entry["path"]; p && p->stringValue()) {
    const std::string& text = *p->stringValue();
    if (text.starts_with("~/")) {
      // Dropping only the "~" keeps the slash that joins the two parts. A lone "~" or "~name" does
      // not come here and is taken as a name below base.
      path = VeskPaths::homeDirectory().string() + text.substr(1);
    } else if (text.starts_with("/")) {
      path = text;
    } else {
      path = base / text;
    }
  } else if (const JSONValue* u = entry["uri"]; u && u->stringValue()) {
    auto address = WebAddress::parse(*u->stringValue());
    if (!address || address->path.empty()) return std::nullopt;
    std::string scheme = address->scheme;
    // Schemes ignore case. The cast to unsigned char is needed because tolower is undefined for
    // negative values.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "file") return std::nullopt;
    path = address->path.starts_with("/") ? std::filesystem::path(address->path) : base / address->path;
  } else {
    return std::nullopt;
  }
  std::string text = standardized(path);
  // No folder's name holds a NUL.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

}  // namespace

std::optional<RemoteFolder> remoteFolder(std::string_view uri) {
  constexpr std::string_view scheme = "vscode-remote://";
  if (!uri.starts_with(scheme)) return std::nullopt;
  uri.remove_prefix(scheme.size());
  auto slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The parts are split before they are decoded, so an escaped slash in the authority does not end
  // it. The path keeps its leading "/".
  std::string_view rawAuthority = uri.substr(0, slash);
  std::string_view rawPath = uri.substr(slash);
  // A part that cannot be decoded is used as written rather than refused.
  std::string authority = percentDecoded(rawAuthority).value_or(std::string(rawAuthority));
  std::string path = percentDecoded(rawPath).value_or(std::string(rawPath));

  constexpr std::string_view ssh = "ssh-remote+";
  if (!std::string_view(authority).starts_with(ssh)) return std::nullopt;
  std::string host = authority.substr(ssh.size());
  if (auto named = hexHost(host)) host = *named;
  if (host.empty()) return std::nullopt;
  auto destination = SSHConfigFile::destination(host);
  if (!destination || path.find('\0') != std::string::npos) return std::nullopt;
  return RemoteFolder{*destination, path};
}

tl::expected<Imported, ImportError> read(const std::filesystem::path& file) {
  // Non-blocking, so that a pipe in the file's place cannot hold the reader.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return tl::unexpected(ImportError::unreadable(std::strerror(errno)));
  // The open descriptor is examined, not the name, so the file checked is the one that is read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(ImportError::unreadable(std::strerror(errno)));
  // Opening a folder for reading succeeds, so it has to be told apart here.
  if (S_ISDIR(st.st_mode)) return tl::unexpected(ImportError::unreadable(std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(ImportError::unreadable(L10n::display("it isn't a regular file")));
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(ImportError::unreadable(std::strerror(errno)));
    if (n == 0) break;
    // The bytes actually read are counted, not the size from fstat, so a file that grows meanwhile
    // is still bounded. Exactly kMaxBytes is accepted.
    if (data.size() + static_cast<std::size_t>(n) > kMaxBytes) {
      return tl::unexpected(ImportError::unreadable(L10n::display("it is larger than 16 MB")));
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return parse(data, file);
}

tl::expected<Imported, ImportError> parse(std::string_view data, const std::filesystem::path& file) {
  if (!utf8::isValid(data)) return tl::unexpected(ImportError::unreadable(L10n::display("not UTF-8")));
  auto value = JSONValue::decode(JSONC::strip(data));
  if (!value) return tl::unexpected(ImportError::unreadable(value.error().description()));
  if (value->kind() != JSONValue::Kind::object && value->kind() != JSONValue::Kind::array) {
    return tl::unexpected(ImportError::unreadable(L10n::display("it holds no JSON object or list")));
  }
  const JSONValue* folders = (*value)["folders"];
  const JSONValue::Array* entries = folders ? folders->arrayValue() : nullptr;
  if (!entries) return tl::unexpected(ImportError::noFolders());
  // One entry that is not an object rejects the whole list before anything is collected; an object
  // that names no usable folder is merely passed over below.
  for (const auto& entry : *entries) {
    if (entry.kind() != JSONValue::Kind::object) return tl::unexpected(ImportError::noFolders());
  }

  // Relative entries are resolved against the workspace file's folder, not the process's current
  // one.
  const std::filesystem::path base = std::filesystem::absolute(file).parent_path();
  std::vector<std::string> local;
  std::vector<RemoteFolder> remote;
  for (const auto& entry : *entries) {
    if (const JSONValue* u = entry["uri"]; u && u->stringValue()) {
      if (auto folder = remoteFolder(*u->stringValue())) remote.push_back(std::move(*folder));
    }
    // An entry with a remote "uri" comes here too; without a "path" it adds nothing local, as its
    // scheme is not "file".
    auto path = localPath(entry, base);
    // The first mention keeps its place, and later ones of the same standardized path are dropped.
    if (path && std::find(local.begin(), local.end(), *path) == local.end()) local.push_back(std::move(*path));
  }

  Imported imported;
  // "site.code-workspace" gives "site".
  imported.name = file.filename().stem().string();
  if (!local.empty()) {
    imported.folders = std::move(local);
    // Only remote folders are counted; entries that named no usable folder are not.
    imported.skipped = static_cast<std::int64_t>(remote.size());
    return imported;
  }
  if (remote.empty()) return tl::unexpected(ImportError::noFolders());
  imported.remote = remote.front().host;
  // One import has one host, that of the first remote folder. With hosts a, b, a the result holds
  // two folders on a and skipped is 1.
  for (const auto& folder : remote) {
    if (folder.host == *imported.remote) {
      imported.folders.push_back(folder.path);
    } else {
      ++imported.skipped;
    }
  }
  return imported;
}

}  // namespace CodeWorkspaceImporter
}  // namespace vesk
