// Key text read and written back, and the default keymap.
#include "VeskCore/settings/keymap.h"

#include <array>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "VeskCore/core/unicode.h"
#include "VeskCore/core/value_hasher.h"

namespace vesk {

namespace {

// One accepted spelling of a modifier and the bit it sets; several spellings may share a bit.
struct ModifierWord {
  std::string_view word;
  std::int64_t bit;
};

// Spellings are lower case because parsing lower-cases the whole text before looking them up. Both
// "opt+z" and "alt+z" set kOption, so they read as equal presses.
constexpr std::array<ModifierWord, 10> kModifierWords = {{
    {"cmd", KeyStroke::Modifiers::kCommand},
    {"command", KeyStroke::Modifiers::kCommand},
    {"meta", KeyStroke::Modifiers::kCommand},
    {"super", KeyStroke::Modifiers::kCommand},
    {"ctrl", KeyStroke::Modifiers::kControl},
    {"control", KeyStroke::Modifiers::kControl},
    {"alt", KeyStroke::Modifiers::kOption},
    {"opt", KeyStroke::Modifiers::kOption},
    {"option", KeyStroke::Modifiers::kOption},
    {"shift", KeyStroke::Modifiers::kShift},
}};

// Returns nothing for an unknown or empty word, which makes parsing refuse the whole press instead
// of dropping the modifier.
std::optional<std::int64_t> modifierBit(std::string_view word) {
  for (const auto& m : kModifierWords) {
    if (m.word == word) return m.bit;
  }
  return std::nullopt;
}

// Matched against the stored key exactly, so names here must be lower case like the keys the
// constructor makes. A key missing from the table is shown in upper case instead.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kKeySymbols = {{
    {"tab", "⇥"},
    {"enter", "↩"},
    {"escape", "⎋"},
    {"backspace", "⌫"},
    {"delete", "⌦"},
    {"space", "Space"},
    {"up", "↑"},
    {"down", "↓"},
    {"left", "←"},
    {"right", "→"},
}};

bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// ASCII text is handled without ICU. Other text goes through ICU with the root locale, so the
// result does not change with the language of the machine, and it may grow in length ("ß" becomes
// "SS").
std::string uppercased(std::string_view s) {
  if (isASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// Lower-casing here lets the defaulted equality and the hash treat "P" and "p" as one key. Code
// that assigns `key` directly bypasses this.
KeyStroke::KeyStroke(Modifiers held, std::string_view name) : modifiers(held), key(unicode::lowercased(name)) {}

// Splits the text at each "+", takes the last part as the key and reads the parts before it as
// modifiers. "Cmd+Shift+P" becomes "cmd", "shift", "p", giving kCommand | kShift (1 | 8 = 9) and
// the key "p".
std::optional<KeyStroke> KeyStroke::parsing(std::string_view text) {
  const std::string lower = unicode::lowercased(text);
  // The parts are views into `lower`, so it has to stay alive and unchanged until the KeyStroke is
  // built.
  std::vector<std::string_view> parts;
  std::string_view rest = lower;
  for (;;) {
    std::size_t plus = rest.find('+');
    parts.push_back(rest.substr(0, plus));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  // Two empty parts at the end were the key "+" itself ("cmd++", "+").
  if (parts.size() >= 2 && parts[parts.size() - 1].empty() && parts[parts.size() - 2].empty()) {
    // "cmd++" splits into "cmd", "" and ""; dropping one empty part and renaming the other leaves
    // "cmd" and "+". A lone "+" splits into two empty parts and ends as just "+", with no
    // modifiers.
    parts.pop_back();
    parts.back() = "+";
  }
  std::string_view key = parts.back();
  // Catches the empty text and a trailing separator: "cmd+" gives "cmd" and "", one empty part too
  // few to mean the plus key.
  if (key.empty()) return std::nullopt;
  Modifiers held;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto bit = modifierBit(parts[i]);
    // An empty part in the middle fails here too: "cmd++x" gives "cmd", "" and "x", and "" is no
    // modifier.
    if (!bit) return std::nullopt;
    // Or-ing makes repeats and order irrelevant: "cmd+command+p" equals "cmd+p".
    held.rawValue |= *bit;
  }
  return KeyStroke(held, key);
}

// Writes one fixed spelling per modifier, so differently written texts for the same press come out
// alike: "Option+Command+F" is written "alt+cmd+f". Parsing that text again gives an equal press,
// also for the key "+", written "cmd++".
std::string KeyStroke::description() const {
  std::string text;
  if (modifiers.contains(Modifiers::control())) text += "ctrl+";
  if (modifiers.contains(Modifiers::shift())) text += "shift+";
  if (modifiers.contains(Modifiers::option())) text += "alt+";
  if (modifiers.contains(Modifiers::command())) text += "cmd+";
  text += key;
  return text;
}

// Option comes before shift here, the reverse of description(), so the two orders cannot share one
// loop.
std::string KeyStroke::symbol() const {
  std::string text;
  if (modifiers.contains(Modifiers::control())) text += "⌃";
  if (modifiers.contains(Modifiers::option())) text += "⌥";
  if (modifiers.contains(Modifiers::shift())) text += "⇧";
  if (modifiers.contains(Modifiers::command())) text += "⌘";
  for (const auto& [name, shown] : kKeySymbols) {
    if (name == key) {
      text += shown;
      return text;
    }
  }
  text += uppercased(key);
  return text;
}

// Covers the same two fields that equality compares; a field added to one must be added to the
// other, or equal presses could hash differently.
std::size_t KeyStroke::hash() const {
  ValueHasher hasher;
  hasher.add(modifiers.rawValue);
  hasher.add(key);
  return hasher.value();
}

// Also serves presses that belong to no command yet, which is why it takes a plain list rather
// than a Keybinding.
std::string symbolText(const std::vector<KeyStroke>& strokes) {
  std::string text;
  for (const auto& stroke : strokes) {
    if (!text.empty()) text += ' ';
    text += stroke.symbol();
  }
  return text;
}

std::string Keybinding::symbol() const { return symbolText(strokes); }

std::size_t KeyStrokesHash::operator()(const std::vector<KeyStroke>& strokes) const {
  ValueHasher hasher;
  hasher.add(strokes);
  return hasher.value();
}

namespace Keymap {

// Cuts one press off the front per turn. "cmd+k  cmd+\" with two spaces yields "cmd+k", an empty
// part that is skipped, and "cmd+\", so two presses.
std::optional<std::vector<KeyStroke>> parseStrokes(std::string_view text) {
  std::vector<KeyStroke> strokes;
  while (!text.empty()) {
    std::size_t space = text.find(' ');
    std::string_view part = text.substr(0, space);
    // The last part has no space after it; npos + 1 would wrap to 0, remove nothing and keep the
    // loop running forever.
    text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
    if (part.empty()) continue;
    auto stroke = KeyStroke::parsing(part);
    // One unreadable press refuses the whole text, so a chord is never shortened to the presses
    // that did read.
    if (!stroke) return std::nullopt;
    strokes.push_back(std::move(*stroke));
  }
  // Reached with no presses when the text is empty or holds only spaces.
  if (strokes.empty()) return std::nullopt;
  return strokes;
}

// Order carries meaning: "cmd+enter" is listed for three commands, and moving one changes which is
// offered first. A command may also have several keys, as nextTab does, and "cmd+k" is both a
// binding of its own and the first press of two chords.
const std::vector<Entry>& defaults() {
  static const std::vector<Entry> table = [] {
    std::vector<Entry> pairs = {
        {"cmd+p", "quickOpen"},
        {"cmd+shift+p", "commandPalette"},
        {"cmd+b", "toggleSidebar"},
        {"cmd+shift+e", "focusExplorer"},
        {"ctrl+`", "newTerminal"},
        {"ctrl+alt+n", "runFile"},
        {"ctrl+alt+s", "startFolder"},
        {"cmd+\\", "splitRight"},
        {"cmd+k cmd+\\", "splitDown"},
        {"cmd+w", "closeItem"},
        {"cmd+shift+t", "reopenClosed"},
        {"ctrl+tab", "nextTab"},
        {"ctrl+shift+tab", "previousTab"},
        {"cmd+shift+]", "nextTab"},
        {"cmd+shift+[", "previousTab"},
        {"cmd+f", "find"},
        {"cmd+alt+f", "findReplace"},
        {"cmd+s", "saveFile"},
        {"cmd+l", "addToAgent"},
        {"cmd+shift+l", "attachToAgent"},
        {"cmd+alt+l", "addReviewComment"},
        {"f7", "nextChange"},
        {"shift+f7", "previousChange"},
        {"f12", "goToDefinition"},
        {"cmd+k cmd+i", "showHover"},
        {"shift+f12", "findReferences"},
        {"ctrl+-", "goBack"},
        {"cmd+alt+shift+l", "sendReview"},
        {"cmd+shift+f", "searchInFiles"},
        {"cmd+r", "webReload"},
        {"cmd+,", "openSettings"},
        {"cmd+enter", "promotePeek"},
        {"cmd+enter", "insertLineBelow"},
        {"cmd+enter", "composeToAgent"},
        {"cmd+shift+enter", "insertLineAbove"},
        {"cmd+/", "toggleLineComment"},
        {"cmd+]", "indentLines"},
        {"cmd+[", "outdentLines"},
        {"alt+up", "moveLinesUp"},
        {"alt+down", "moveLinesDown"},
        {"shift+alt+up", "copyLinesUp"},
        {"shift+alt+down", "copyLinesDown"},
        {"cmd+shift+k", "deleteLine"},
        {"cmd+d", "addNextOccurrence"},
        {"ctrl+space", "triggerCompletion"},
        {"alt+escape", "triggerCompletion"},
        {"ctrl+g", "goToLine"},
        {"alt+z", "toggleWordWrap"},
        {"cmd+shift+o", "symbolsInFile"},
        {"cmd+t", "symbolsInWorkspace"},
        {"cmd+shift+h", "conversations"},
        {"cmd+=", "zoomIn"},
        {"cmd+shift+=", "zoomIn"},
        {"cmd+-", "zoomOut"},
        {"cmd+0", "zoomReset"},
        {"cmd+k", "clearTerminal"},
        {"cmd+left", "terminalLineStart"},
        {"cmd+right", "terminalLineEnd"},
        {"cmd+backspace", "terminalDeleteToLineStart"},
        {"cmd+alt+enter", "promotePeekToSide"},
        {"cmd+shift+u", "nextAttention"},
        {"cmd+shift+n", "newWindow"},
        {"cmd+alt+o", "openRecent"},
    };
    // The numbered commands: focus a tab group, switch to a workspace.
    for (char n = '1'; n <= '9'; ++n) {
      // The digit ends both the key and the command id, so n = '3' adds "cmd+3" for focusGroup3
      // and then "ctrl+3" for switchWorkspace3. The keyboard pane folds families by that single
      // trailing number character, so the ids must keep this form.
      pairs.push_back({std::string("cmd+") + n, std::string("focusGroup") + n});
      pairs.push_back({std::string("ctrl+") + n, std::string("switchWorkspace") + n});
    }
    return pairs;
  }();
  return table;
}

}  // namespace Keymap

}  // namespace vesk
