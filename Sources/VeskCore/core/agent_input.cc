#include "VeskCore/core/agent_input.h"

#include <algorithm>
#include <cstddef>

#include "VeskCore/core/unicode.h"
#include "VeskCore/core/utf8_text.h"

namespace vesk {

std::string AgentInput::pasted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + pasteStart.size() + pasteEnd.size());
  out += pasteStart;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = utf8::sequenceLength(text.substr(i));
    if (length == 0) {
      // A byte that starts no character: a terminal reading 8-bit controls takes 0x9B as CSI.
      if (static_cast<unsigned char>(text[i]) != 0x9B) out += text[i];
      ++i;
      continue;
    }
    const std::string_view character = text.substr(i, length);
    if (character != "\x1b" && character != "\xc2\x9b") out += character;
    i += length;
  }
  out += pasteEnd;
  return out;
}

std::string AgentInput::shownPath(std::string_view path, std::string_view folder) {
  std::string prefix(folder);
  if (!prefix.ends_with('/')) prefix += '/';
  if (path.starts_with(prefix)) return std::string(path.substr(prefix.size()));
  if (unicode::isASCII(path) && unicode::isASCII(prefix)) return std::string(path);
  // A "/" composes with nothing and no character holds one, so the path's
  // folder ends at the slash that closes as many folders as the prefix has;
  // the rest keeps the path's own bytes (it names the file on disk).
  const std::string start = unicode::nfc(prefix);
  const auto folders = std::count(start.begin(), start.end(), '/');
  std::size_t end = 0;
  for (std::ptrdiff_t found = 0; found < folders; ++found) {
    end = path.find('/', end);
    if (end == std::string_view::npos) return std::string(path);
    ++end;
  }
  if (unicode::nfc(path.substr(0, end)) == start) return std::string(path.substr(end));
  return std::string(path);
}

}  // namespace vesk
