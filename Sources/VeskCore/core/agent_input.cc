#include "VeskCore/core/agent_input.h"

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
  // A "/" composes with nothing, so the forms agree up to the prefix's end.
  std::string whole = unicode::nfc(path);
  std::string start = unicode::nfc(prefix);
  if (whole.starts_with(start)) return whole.substr(start.size());
  return std::string(path);
}

}  // namespace vesk
