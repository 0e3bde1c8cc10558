#include "VeskCore/remote/ssh_config_file.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

#include "VeskCore/core/text_rules.h"

namespace vesk::SSHConfigFile {
namespace {

// The code point starting at `at`, and where the next one starts; invalid
// bytes read as U+FFFD.
UChar32 codePointAt(std::string_view text, std::size_t& at) {
  UChar32 c = 0;
  auto length = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(at);
  U8_NEXT(text.data(), i, length, c);
  at = static_cast<std::size_t>(i);
  return c < 0 ? 0xFFFD : c;
}

// Without Unicode white space and line breaks at either end.
std::string_view trimmed(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!u_isUWhiteSpace(codePointAt(text, next))) break;
    start = next;
  }
  text.remove_prefix(start);
  while (!text.empty()) {
    // Step back to the start of the last code point.
    std::size_t last = text.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
    std::size_t end = last;
    if (!u_isUWhiteSpace(codePointAt(text, end))) break;
    text.remove_suffix(text.size() - last);
  }
  return text;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto space = text.find(' ', at);
    if (space == std::string_view::npos) space = text.size();
    if (space > at) out.push_back(text.substr(at, space - at));
    at = space + 1;
  }
  return out;
}

bool isDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Letters (with their marks) and numbers of every script, and the few signs a
// host, user or address may hold.
bool isDestinationText(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    UChar32 c = codePointAt(text, at);
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
      if (std::string_view("@.-_:[]%").find(static_cast<char>(c)) != std::string_view::npos) continue;
      return false;
    }
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) == 0) return false;
  }
  return true;
}

// Letters (with their marks) and numbers of every script, and the ASCII
// signs given; nothing a shell or ssh reads specially.
bool isNameText(std::string_view text, std::string_view signs) {
  std::size_t at = 0;
  while (at < text.size()) {
    UChar32 c = codePointAt(text, at);
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
      if (signs.find(static_cast<char>(c)) != std::string_view::npos) continue;
      return false;
    }
    if (c == 0xFFFD || (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) == 0) return false;
  }
  return true;
}

// A user or host name ssh takes as one: not empty, no option, no "." or "..".
bool isPlainName(std::string_view name, std::string_view signs) {
  return !name.empty() && !name.starts_with("-") && name != "." && name != ".." && isNameText(name, signs);
}

}  // namespace

bool isUsableDestination(std::string_view destination) {
  static constexpr std::string_view kUserSigns = ".-_";
  const bool address = destination.starts_with("ssh://");
  if (address) destination.remove_prefix(6);
  std::string_view host = destination;
  const std::size_t at = destination.rfind('@');
  if (at != std::string_view::npos) {
    if (!isPlainName(destination.substr(0, at), kUserSigns)) return false;
    host = destination.substr(at + 1);
  }
  // "%" only as the zone of an IPv6 address; ssh reads it as a token elsewhere.
  if (host.find('%') != std::string_view::npos && host.find(':') == std::string_view::npos) return false;
  if (!address) return !host.starts_with("[-") && isPlainName(host, ".-_:[]%");
  // ssh://[user@]host[:port], the host in brackets when it holds colons.
  std::string_view port;
  if (host.starts_with("[")) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!rest.empty()) {
      if (!rest.starts_with(":")) return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    if (!isPlainName(host, ".-_:%")) return false;
  } else {
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (port.empty()) return false;
    }
    if (!isPlainName(host, ".-_%")) return false;
  }
  if (port.empty()) return true;
  if (!isDigits(port) || port.size() > 5 || port.front() == '0') return false;
  const int number = std::stoi(std::string(port));
  return number >= 1 && number <= 65535;
}

std::optional<std::string> destination(std::string_view text) {
  text = trimmed(text);
  if (text.starts_with("ssh ")) text = trimmed(text.substr(4));

  std::optional<std::string_view> target;
  std::optional<std::string_view> port;
  auto list = words(text);
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string_view word = list[i];
    if (word == "-p" && i + 1 < list.size()) {
      port = list[++i];
    } else if (word.starts_with("-") || target) {
      return std::nullopt;
    } else {
      target = word;
    }
  }
  if (!target) return std::nullopt;

  std::string_view host = *target;
  if (host.starts_with("ssh://")) host.remove_prefix(6);
  if (host.ends_with("/")) host.remove_suffix(1);
  if (host.empty() || host.starts_with("-") || host == "." || host == "..") return std::nullopt;

  if (!port && host.find(':') != std::string_view::npos && host.find('[') == std::string_view::npos) {
    auto colon = host.rfind(':');
    if (isDigits(host.substr(colon + 1))) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (host.empty()) return std::nullopt;
    }
  }
  if (!isDestinationText(host)) return std::nullopt;
  std::string out = port ? "ssh://" + std::string(host) + ":" + std::string(*port) : std::string(host);
  // What connect would refuse is no destination.
  if (!isUsableDestination(out)) return std::nullopt;
  return out;
}

std::optional<std::string> destination(const std::vector<std::string>& sshArguments) {
  // The options of ssh that take no value.
  static constexpr std::string_view kFlags = "46AaCgKkqTtvXxY";
  std::optional<std::string> user, port, target;
  for (std::size_t i = 0; i < sshArguments.size(); ++i) {
    const std::string& word = sshArguments[i];
    if (word == "-l" || word == "-p") {
      if (i + 1 >= sshArguments.size()) return std::nullopt;
      (word == "-l" ? user : port) = sshArguments[++i];
    } else if (word.size() > 2 && (word.starts_with("-p") || word.starts_with("-l"))) {
      (word[1] == 'l' ? user : port) = word.substr(2);
    } else if (word.size() > 1 && word.starts_with("-")) {
      if (word.find_first_not_of(kFlags, 1) != std::string::npos) return std::nullopt;
    } else if (!target) {
      target = word;
    } else {
      return std::nullopt;  // a remote command
    }
  }
  // One argument is one host to ssh: white space in it names no host.
  if (!target || target->empty() || target->find_first_of(" \t") != std::string::npos) return std::nullopt;
  if (user) {
    if (user->empty() || user->find(' ') != std::string::npos || target->find('@') != std::string::npos) {
      return std::nullopt;
    }
    *target = *user + "@" + *target;
  }
  return destination(port ? *target + " -p " + *port : *target);
}

std::string displayName(std::string_view destination) {
  if (destination.starts_with("ssh://")) destination.remove_prefix(6);
  return std::string(destination);
}

std::string halfWidth(std::string_view text) {
  static const std::pair<std::string_view, std::string_view> kReplacements[] = {
      {"\uFF5E", "~"}, {"\uFF0F", "/"}, {"\u3002", "."}, {"\uFF0E", "."}, {"\uFF1A", ":"},
      {"\uFF20", "@"}, {"\uFF0D", "-"}, {"\uFF3F", "_"}, {"\u3001", "/"},
  };
  std::string out(text);
  for (const auto& [wide, ascii] : kReplacements) out = TextRules::replacingAll(out, wide, ascii);
  return out;
}

}  // namespace vesk::SSHConfigFile
