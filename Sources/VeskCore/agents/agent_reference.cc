/*
 * Builds the texts that hand an agent a file or a selection, and tells picture files by their
 * extension. A mention first shortens the path against the working folder, then takes the style of
 * the agent's profile. A quotation is cut at Unicode line breaks, and a paste is repaired before
 * it is wrapped. Nothing is kept between calls.
 */
#include "VeskCore/agents/agent_reference.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <filesystem>

#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/agent_input.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/core/utf8_text.h"

namespace vesk::AgentReference {

namespace {

std::string extension(std::string_view path) {
  // "a/b.PNG" ends as "png". A name such as ".png" has no extension for std::filesystem, and "a."
  // has just the dot, so both end up empty.
  std::string dotted = std::filesystem::path(path).extension().string();
  return dotted.empty() ? dotted : unicode::lowercased(std::string_view(dotted).substr(1));
}

bool hasExtension(std::string_view path, std::initializer_list<std::string_view> extensions) {
  const std::string found = extension(path);
  // The listed extensions must be lower-case and without a dot, since that is how the found one
  // arrives.
  return !found.empty() && std::find(extensions.begin(), extensions.end(), found) != extensions.end();
}

}  // namespace

std::string display(std::string_view path, const std::optional<std::string>& cwd) {
  if (!cwd) return std::string(path);
  return AgentInput::shownPath(path, *cwd);
}

std::string text(std::string_view path, const std::optional<std::string>& cwd, std::optional<int> firstLine,
                 std::optional<int> lastLine, const AgentIdentity& agent) {
  const std::string shown = display(path, cwd);
  if (const AgentProfile* profile = AgentCatalog::profile(agent.rawValue)) {
    return profile->mention(shown, firstLine, lastLine);
  }
  return AgentProfile::mention(shown, firstLine, lastLine, "", AgentProfile::LineStyle::colon);
}

std::optional<AgentIdentity> agent(const std::vector<std::string>& commandLine,
                                   const std::optional<std::string>& command, const std::set<std::string>& custom) {
  return AgentCatalog::identify(commandLine, command, custom);
}

std::string quotation(std::string_view source, std::string_view text) {
  const std::string_view body = TextRules::trimmed(text);
  std::vector<std::string_view> lines;
  const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
  const auto length = static_cast<int32_t>(body.size());
  int32_t lineStart = 0;
  for (int32_t i = 0; i < length;) {
    int32_t next = i;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    // The decoded value is negative for ill-formed bytes; they end no line and stay in it as they
    // are.
    if (c >= 0 && TextRules::isLineBreak(static_cast<char32_t>(c))) {
      lines.push_back(body.substr(static_cast<std::size_t>(lineStart), static_cast<std::size_t>(i - lineStart)));
      lineStart = next;
    }
    i = next;
  }
  // The last line has no break after it. An empty body still yields this one line, so the
  // quotation always has a "> ".
  lines.push_back(body.substr(static_cast<std::size_t>(lineStart)));

  std::string out = "\nFrom " + std::string(source) + ":\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A plain line feed stands in for whichever break character was there.
    if (i > 0) out += '\n';
    out += "> ";
    out += lines[i];
  }
  out += '\n';
  return out;
}

std::string bracketedPaste(std::string_view text) { return AgentInput::pasted(utf8::repaired(text)); }

bool isImage(std::string_view path) {
  return hasExtension(path, {"png", "jpg", "jpeg", "gif", "webp", "heic", "heif", "tiff", "tif", "bmp"});
}

bool isImageEveryAgentTakes(std::string_view path) {
  // Each of these is in isImage's list too; keep it so when either list changes.
  return hasExtension(path, {"png", "jpg", "jpeg", "gif", "webp"});
}

}  // namespace vesk::AgentReference
