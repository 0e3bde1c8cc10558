/*
 * Turns the words of a command line into absolute paths, path positions and web addresses. Most of
 * it rests on absolute(), which has two ways: a command typed here resolves against its own
 * folder, while a relayed one, known by Environment::translate being set, is mapped into the local
 * folder that stands for the server's root and may not climb out of it. Location and web words
 * first rule out their special forms and then fall back to absolute(). Existence and folder checks
 * look at the file system; the relayed path rules work on text alone. A refused word leaves by
 * exception, so callers get either a usable path or none.
 */
#include "VeskCore/cli/cli_arguments.h"

#include <sys/stat.h>
#include <unicode/uchar.h>

#include <cstdlib>

#include "VeskCore/cli/cli_options.h"
#include "VeskCore/core/typed_path.h"

namespace vesk::CLIParser {

namespace {

using TypedPath::components;
using TypedPath::joinedPath;

// The lexical normal form of a server path: ".." drops a piece, never above the root.
std::string lexical(const std::string& path) {
  // Works on the text alone and never asks the file system, so symbolic links are not followed.
  // For example, "/m/srv/a/../b/." keeps m, srv and a, drops a at "..", then adds b and gives
  // "/m/srv/b".
  std::vector<std::string> kept;
  for (auto& part : components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // With nothing left to drop, ".." is ignored, so "/../x" becomes "/x".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  return joinedPath(kept);
}

// How far a relative word climbs above the folder it starts in.
bool climbsOut(const std::string& cwd, const std::string& word, const std::string& root) {
  // Replays the word piece by piece on top of cwd and watches the depth. With root "/m/srv" and
  // cwd "/m/srv/a" the floor is 2 and the start depth 3: "../b" drops to 2 and is fine, while
  // "../../x" meets its second ".." at depth 2 and climbs out. Both cwd and root must already be
  // in lexical form, since they are compared as text.
  std::vector<std::string> kept = components(cwd);
  std::size_t floor = components(root).size();
  // The slash after root keeps a sibling such as "/m/srv2" from counting as inside "/m/srv". A
  // root of "/" already ends in one, and adding another would match nothing.
  bool inside = joinedPath(kept) == root || joinedPath(kept).rfind(root == "/" ? "/" : root + "/", 0) == 0;
  // A cwd outside the root makes the depth count meaningless, so any relative word is then treated
  // as climbing out.
  if (!inside) return true;
  for (auto& part : components(word)) {
    if (part == ".") continue;
    if (part == "..") {
      // Tested before the pop and at each step, so a word that leaves the root and comes back in,
      // such as "../../srv/a", is still reported.
      if (kept.size() <= floor) return true;
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  return false;
}

// One decimal digit of any script at s[i]; its byte length, or 0.
std::size_t digitAt(std::string_view s, std::size_t i, bool& ascii) {
  // Read as unsigned because bytes of 0x80 and above would be negative in a signed char and fail
  // the range tests below.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c >= '0' && c <= '9') {
    ascii = true;
    return 1;
  }
  if (c < 0x80) return 0;
  // Decode one UTF-8 sequence; an invalid one is no digit.
  int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  // A stray continuation byte gives length 0, and a sequence cut off by the end of the text is
  // caught here, before the loop reads past it.
  if (length == 0 || i + static_cast<std::size_t>(length) > s.size()) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For example, D9 A3 gives 0x19, then 0x19 shifted by 6 plus 0x23, which is 0x663, an
  // Arabic-Indic digit.
  UChar32 cp = c & (0x3F >> (length - 1));
  for (int k = 1; k < length; ++k) {
    unsigned char next = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((next & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3F);
  }
  if (!u_isdigit(cp)) return 0;
  ascii = false;
  return static_cast<std::size_t>(length);
}

// Whether s is one or more decimal digits; number is set when they are ASCII and fit.
bool allDigits(std::string_view s, std::optional<std::int64_t>& number) {
  // An empty text is no number, so "file:" is not read as a path with a line.
  if (s.empty()) return false;
  bool allASCII = true;
  for (std::size_t i = 0; i < s.size();) {
    bool ascii = false;
    auto n = digitAt(s, i, ascii);
    if (n == 0) return false;
    allASCII = allASCII && ascii;
    i += n;
  }
  // The answer is about form and the number about value. "99999999999999999999" is all digits and
  // returns true, but overflows 64 bits and leaves number empty; digits of another script do the
  // same.
  number = allASCII ? integerWord(s) : std::nullopt;
  return true;
}

// A regular expression's "." does not cross line ends.
bool hasLineEnd(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos || s.find("\xC2\x85") != std::string_view::npos ||
         s.find("\xE2\x80\xA8") != std::string_view::npos || s.find("\xE2\x80\xA9") != std::string_view::npos;
}

bool isDirectory(const std::string& path) {
  // stat follows symbolic links, so a link to a folder counts as one. Any failure, a missing path
  // included, answers false.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string absolute(const std::string& word, const std::string& cwd) { return TypedPath::absolute(word, cwd); }

std::string relayedRoot(const Environment& environment) {
  // Put in lexical form so that climbsOut can compare it with the equally normalised cwd; a
  // trailing "/" from translate would otherwise spoil the prefix test.
  return environment.translate ? lexical(environment.translate("/")) : "/";
}

std::string absolute(const std::string& word, const Environment& environment) {
  // Without a translation the command was typed here, and the ordinary rules for "~", cwd and
  // links apply.
  if (!environment.translate) return absolute(word, environment.cwd);
  if (word == "~" || word.rfind("~/", 0) == 0) return environment.translate(environment.home.value_or("") + word.substr(1));
  if (!word.empty() && word.front() == '/') return environment.translate(word);
  // The check comes before the join because lexical() resolves ".." silently; afterwards a path
  // that had left the folder would look like any other.
  if (climbsOut(lexical(environment.cwd), word, relayedRoot(environment))) {
    refuse("usage: vesk takes no path that climbs out of the server's folder: " + word);
  }
  // cwd is already a local path here, as the comparison with the translated root shows, so the
  // result is not translated again.
  return lexical(environment.cwd + "/" + word);
}

Location parseLocation(const std::string& word, const Environment& environment) {
  std::string full = absolute(word, environment);
  if (environment.exists(full)) return {full, std::nullopt, std::nullopt};
  if (!hasLineEnd(word)) {
    // path:line:col — the shortest path that lets the whole word match.
    auto last = word.rfind(':');
    // A colon at position 0 has no path in front of it and is not split; the test also keeps last
    // - 1 below from wrapping around.
    if (last != std::string::npos && last > 0) {
      auto middle = word.rfind(':', last - 1);
      std::optional<std::int64_t> line, col;
      if (middle != std::string::npos && middle > 0 &&
          allDigits(std::string_view(word).substr(middle + 1, last - middle - 1), line) &&
          allDigits(std::string_view(word).substr(last + 1), col)) {
        return {absolute(word.substr(0, middle), environment), line, col};
      }
      if (allDigits(std::string_view(word).substr(last + 1), line)) {
        return {absolute(word.substr(0, last), environment), line, std::nullopt};
      }
    }
  }
  return {full, std::nullopt, std::nullopt};
}

std::string fileURL(const std::string& absolutePath) {
  // "%", "?" and "#" are not in the list, so a file name holding them is escaped and can't be read
  // as an escape, a query or a fragment.
  static constexpr std::string_view allowed = "!$&'()*+,-./:;=@_~";
  std::string out = "file://";
  // Escapes byte by byte, so a character outside ASCII becomes one escape for each of its UTF-8
  // bytes. A space is 0x20 and gives "%20": the high four bits pick the first hex digit, the low
  // four the second.
  for (unsigned char c : absolutePath) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 allowed.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // A path that already ends in "/", such as the root, gets no second one, and the file system is
  // not asked about it.
  if (out.back() != '/' && isDirectory(absolutePath)) out += '/';
  return out;
}

namespace {

// localhost, 127.0.0.1 or [::1], an optional port, an optional path.
bool isLocalWebWord(const std::string& word) {
  if (hasLineEnd(word)) return false;
  // Peels the word from the front: host, then port, then what must be a path. "localhost:3000/x"
  // leaves ":3000/x", the digits "3000" pass, and "/x" remains. "localhost:" fails for want of
  // digits.
  std::string_view rest = word;
  bool host = false;
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (rest.rfind(name, 0) == 0) {
      rest.remove_prefix(name.size());
      host = true;
      break;
    }
  }
  if (!host) return false;
  if (!rest.empty() && rest.front() == ':') {
    auto end = rest.find('/');
    std::optional<std::int64_t> unused;
    if (!allDigits(rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1), unused)) return false;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // What follows the host must be nothing or a path, so a file called "localhost.txt" is not taken
  // for an address.
  return rest.empty() || rest.front() == '/';
}

}  // namespace

std::string normalizeWebTarget(const std::string& word, const std::string& cwd) {
  // An address with a scheme is passed on untouched and comes first, so that it is never made into
  // a file path.
  if (word.find("://") != std::string::npos) return word;
  if (isLocalWebWord(word)) return "http://" + word;
  return fileURL(absolute(word, cwd));
}

std::string normalizeWebTarget(const std::string& word, const Environment& environment) {
  if (word.find("://") != std::string::npos) return word;
  if (isLocalWebWord(word)) return "http://" + word;
  // For a relayed command this may throw a UsageError, when a relative word climbs out of the
  // server's folder.
  return fileURL(absolute(word, environment));
}

std::vector<std::string> dropShowAndClear(const std::vector<std::string>& words) {
  // Removes each occurrence, unlike Options::flag, which takes one at a time and leaves a repeat
  // for finish() to refuse.
  std::vector<std::string> out;
  for (const auto& w : words) {
    if (w != "--show" && w != "--clear") out.push_back(w);
  }
  return out;
}

std::vector<std::string> dropDryRun(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    if (w != "--dry-run") out.push_back(w);
  }
  return out;
}

std::size_t countSetFlags(const std::vector<bool>& flags) {
  std::size_t n = 0;
  for (bool f : flags) n += f ? 1 : 0;
  return n;
}

JSONValue::Array absolutePathList(const std::vector<std::string>& words, const Environment& environment) {
  JSONValue::Array out;
  // One refused word throws and ends the whole call, so no shortened list is returned.
  for (const auto& w : words) out.emplace_back(absolute(w, environment));
  return out;
}

JSONValue::Object optionalPathArgument(const std::optional<std::string>& word, const Environment& environment) {
  // With no word the object has no "path" member at all, instead of one with an empty text, so the
  // receiver can tell that none was given.
  if (!word) return {};
  return {{"path", JSONValue(absolute(*word, environment))}};
}

}  // namespace vesk::CLIParser
