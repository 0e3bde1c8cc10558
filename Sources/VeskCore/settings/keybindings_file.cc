// The keybindings file: reading, merging, editing, saving, and the check of a
// proposed key.
#include "VeskCore/settings/keybindings_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "VeskCore/core/json_text_edit.h"
#include "VeskCore/core/json_value.h"
#include "VeskCore/core/jsonc.h"
#include "VeskCore/core/l10n.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/core/web_address.h"
#include "VeskCore/settings/number_character.h"
#include "VeskCore/settings/settings_file.h"

namespace vesk {

namespace Keymap {

namespace {

// The one command whose key may also begin longer shortcuts; keyProblem lets it pass both as the
// command being bound and as one already bound.
constexpr std::string_view kClearTerminal = "clearTerminal";

// What follows the "-" is the id of the command to unbind, which callers take with substr(1).
bool isUnbind(const Entry& entry) { return entry.command.starts_with('-'); }

// Equal sequences count as well; a caller that wants a strictly longer one compares the sizes
// itself. The size test must come first, because std::equal reads as many strokes as `start` has.
bool beginsWith(const std::vector<KeyStroke>& strokes, const std::vector<KeyStroke>& start) {
  return start.size() <= strokes.size() && std::equal(start.begin(), start.end(), strokes.begin());
}

// The letter "f" alone must not pass as a function key, hence the look at what follows it.
bool isFunctionKey(std::string_view key) { return key.starts_with('f') && numberCharacterCount(key.substr(1)) > 0; }

ParseError badEntry(std::string message) { return ParseError{ParseError::Kind::badEntry, std::move(message)}; }

}  // namespace

// Messages of bad entries were already put in the interface language where they were made, so only
// the JSON reader's message is wrapped here.
std::string ParseError::description() const {
  if (kind == Kind::invalidJSON) return L10n::display("Invalid JSON: %@", {message});
  return message;
}

// The same cases as in shown(), which must be kept in step with it. std::visit needs an answer for
// every alternative, so a new kind of problem does not compile until both visitors handle it.
std::string KeyProblem::english() const {
  struct Visitor {
    std::string operator()(const Unreadable& p) const {
      return "Can't read the key \"" + p.key + "\". Write it like cmd+shift+p.";
    }
    std::string operator()(const StartsLonger& p) const {
      return p.keys + " already starts " + p.longer + " (" + p.command + ").";
    }
    std::string operator()(const AlreadyTaken& p) const {
      return p.keys + " is already " + p.command + ", so it can't start a longer shortcut.";
    }
    std::string operator()(const TooLong&) const { return "A shortcut can be at most two key presses."; }
    std::string operator()(const NeedsModifier&) const {
      return "A shortcut needs ⌘, ⌃ or ⌥, or typing that key would stop working.";
    }
  };
  return std::visit(Visitor{}, held);
}

// The English sentence is the text handed to L10n::display, with the values in the order of its
// placeholders; changing a sentence or its order means changing both together.
std::string KeyProblem::shown() const {
  struct Visitor {
    std::string operator()(const Unreadable& p) const {
      return L10n::display("Can't read the key \"%@\". Write it like cmd+shift+p.", {p.key});
    }
    std::string operator()(const StartsLonger& p) const {
      return L10n::display("%@ already starts %@ (%@).", {p.keys, p.longer, p.command});
    }
    std::string operator()(const AlreadyTaken& p) const {
      return L10n::display("%@ is already %@, so it can't start a longer shortcut.", {p.keys, p.command});
    }
    std::string operator()(const TooLong&) const { return L10n::display("A shortcut can be at most two key presses."); }
    std::string operator()(const NeedsModifier&) const {
      return L10n::display("A shortcut needs ⌘, ⌃ or ⌥, or typing that key would stop working.");
    }
  };
  return std::visit(Visitor{}, held);
}

// Must read as an empty list: load() reports no entries after writing it, and change() edits this
// text when there is no file yet. The run of backslashes in the first example ends up as two in
// the file, which is one backslash in JSON.
const std::string& defaultFileContents() {
  static const std::string text =
      "// Vesk keybindings, in the same shape as Cursor's keybindings.json.\n"
      "// Yours are added on top of the defaults. Prefix a command with \"-\" to unbind it.\n"
      "// Example:\n"
      "//   { \"key\": \"cmd+shift+\\\\\", \"command\": \"splitDown\" },\n"
      "//   { \"key\": \"cmd+b\", \"command\": \"-toggleSidebar\" }\n"
      "[\n"
      "]\n";
  return text;
}

// All or nothing: the first bad entry fails the whole file, so a caller never gets a part of the
// list and cannot save that part over the rest. Members other than "key" and "command" are
// ignored.
tl::expected<std::vector<Entry>, ParseError> parseUserFile(std::string_view text) {
  // The JSON reader passes over one byte order mark at the start.
  const std::string plain = JSONC::strip(text);
  // A file that is empty or holds only comments counts as an empty list, although it is not valid
  // JSON. The comments are already gone here, so only white space has to be ruled out.
  if (trimmedOfWhiteSpace(JSONC::withoutByteOrderMark(plain)).empty()) return std::vector<Entry>();
  auto value = JSONValue::decode(plain);
  if (!value) return tl::unexpected(ParseError{ParseError::Kind::invalidJSON, value.error().description()});
  // A lone number or text is reported as invalid JSON, while an object passes on to the next check
  // and gets the message that a list is needed.
  if (value->kind() != JSONValue::Kind::array && value->kind() != JSONValue::Kind::object) {
    return tl::unexpected(ParseError{ParseError::Kind::invalidJSON,
                                     "the text holds a lone value where an object or an array must be"});
  }
  const JSONValue::Array* list = value->arrayValue();
  // An object at the top has no array value, so `list` is null; that test must stand before the
  // others that use it.
  if (!list || std::any_of(list->begin(), list->end(),
                           [](const JSONValue& e) { return e.kind() != JSONValue::Kind::object; })) {
    return tl::unexpected(badEntry(L10n::display("keybindings.json must be a list of { key, command }")));
  }
  std::vector<Entry> entries;
  entries.reserve(list->size());
  for (const JSONValue& element : *list) {
    const JSONValue* key = element["key"];
    const JSONValue* command = element["command"];
    if (!key || !command || !key->stringValue() || !command->stringValue()) {
      return tl::unexpected(badEntry(L10n::display("Each keybinding needs a \"key\" and a \"command\"")));
    }
    // The strokes serve only as a check. The entry keeps the key as it was written, since
    // editedText compares entries by their text.
    if (!parseStrokes(*key->stringValue())) {
      return tl::unexpected(badEntry(L10n::display("Can't read the key \"%@\"", {*key->stringValue()})));
    }
    entries.push_back(Entry{*key->stringValue(), *command->stringValue()});
  }
  return entries;
}

// Lays three layers over one another: defaults, then plugins, then the person's entries, each
// judged against the bindings made so far. An entry whose key cannot be read is skipped and the
// rest still count.
std::vector<Keybinding> build(const std::vector<Entry>& user, const std::vector<Entry>& plugins) {
  std::vector<Keybinding> bindings;
  for (const auto& pair : defaults()) {
    if (auto strokes = parseStrokes(pair.key)) bindings.push_back(Keybinding{std::move(*strokes), pair.command});
  }

  // Plugins never take a key that is in use, nor one with a problem.
  for (const auto& pair : plugins) {
    auto strokes = parseStrokes(pair.key);
    if (!strokes) continue;
    // `bindings` already holds the earlier plugin entries, so of two plugins wanting the same key
    // the first one gets it.
    if (keyProblem(pair.key, pair.command, bindings)) continue;
    // keyProblem compares only shorter with longer shortcuts and says nothing about equal ones, so
    // the same keys must be looked for separately.
    bool taken = std::any_of(bindings.begin(), bindings.end(), [&](const Keybinding& b) { return b.strokes == *strokes; });
    if (taken) continue;
    bindings.push_back(Keybinding{std::move(*strokes), pair.command});
  }

  // The person's entries win over both, in file order.
  for (const auto& entry : user) {
    auto strokes = parseStrokes(entry.key);
    if (!strokes) continue;
    if (isUnbind(entry)) {
      std::string_view command = std::string_view(entry.command).substr(1);
      // Both command and keys must match: unbinding "toggleSidebar" from cmd+b leaves its other
      // keys alone. It acts only on what is bound so far, so a later entry can bind the same pair
      // again.
      std::erase_if(bindings, [&](const Keybinding& b) { return b.command == command && b.strokes == *strokes; });
      continue;
    }
    // Whatever held exactly these keys gives way, so of two entries for the same keys the later
    // one stands. Longer and shorter shortcuts are not compared here; KeyResolver waits when one
    // begins another.
    std::erase_if(bindings, [&](const Keybinding& b) { return b.strokes == *strokes; });
    bindings.push_back(Keybinding{std::move(*strokes), entry.command});
  }
  return bindings;
}

// Clears the person's entries for the command, unbinds its default keys, then adds the new key. If
// the default is cmd+b and the new key cmd+e, the list ends with cmd+b for "-toggleSidebar" and
// cmd+e for "toggleSidebar". Without a key the command is left with no default and no entry. Only
// unreadable keys are refused; clashes are keyProblem's to find.
tl::expected<std::vector<Entry>, KeyProblem> rebound(const std::vector<Entry>& user, std::string_view command,
                                                     std::optional<std::string_view> key) {
  std::optional<std::vector<KeyStroke>> strokes;
  if (key) {
    strokes = parseStrokes(*key);
    if (!strokes) return tl::unexpected(KeyProblem{KeyProblem::Unreadable{std::string(*key)}});
  }
  std::vector<Entry> entries = reset(user, command);
  const std::string unbind = "-" + std::string(command);
  for (const auto& pair : defaults()) {
    // The unbinding entries must come before the new binding. When the new key is also a default
    // one, build() would otherwise add the binding and then take it out again.
    if (pair.command == command) entries.push_back(Entry{pair.key, unbind});
  }
  if (!key) return entries;
  // The new key belongs to this command alone among the person's entries.
  std::erase_if(entries, [&](const Entry& entry) {
    // Unbinding entries stay even on the same keys: they take a default away from another command,
    // which would come back without them.
    if (isUnbind(entry)) return false;
    auto theirs = parseStrokes(entry.key);
    // Strokes are compared, not texts, so another spelling of the same keys is found as well. An
    // entry that cannot be read is left in place.
    return theirs && *theirs == *strokes;
  });
  entries.push_back(Entry{std::string(*key), std::string(command)});
  return entries;
}

// Takes out both the bindings and the unbinding entries of the command, so that build() gives it
// its defaults again. Entries of other commands keep their order.
std::vector<Entry> reset(const std::vector<Entry>& user, std::string_view command) {
  std::vector<Entry> entries;
  for (const auto& entry : user) {
    bool unbindsIt = isUnbind(entry) && std::string_view(entry.command).substr(1) == command;
    if (entry.command != command && !unbindsIt) entries.push_back(entry);
  }
  return entries;
}

// Writes the whole text anew, with nothing of an earlier file's comments or layout; editedText is
// the way to keep those.
std::string fileContents(const std::vector<Entry>& user) {
  std::string text = "// Vesk saves your keyboard shortcuts here. Change them in Settings or with vesk keys.\n[\n";
  bool first = true;
  for (const auto& entry : user) {
    // Text that is not UTF-8 has no JSON form: written repaired it would name
    // another key, and a null in its place would make the whole file unreadable.
    if (!utf8::isValid(entry.key) || !utf8::isValid(entry.command)) continue;
    JSONValue::Object object;
    object.emplace("command", entry.command);
    object.emplace("key", entry.key);
    auto json = JSONValue(std::move(object)).encode();
    if (!json) continue;
    // The comma goes before each entry but the first, and `first` changes only after an entry was
    // written, so a skipped one leaves no stray comma.
    text += first ? "  " : ",\n  ";
    text += *json;
    first = false;
  }
  // With nothing written, the text ends as "[" and "]" on two lines, like the default file.
  if (!first) text += '\n';
  text += "]\n";
  return text;
}

// Changes only the entries that differ and keeps the person's comments and layout around the
// others. It matches old entries with wanted ones, removes what is no longer wanted, appends what
// is new, and reads the result back. Nothing is returned when any step fails, and the caller must
// then leave the file alone.
std::optional<std::string> editedText(std::string_view text, const std::vector<Entry>& user) {
  auto before = parseUserFile(text);
  if (!before) return std::nullopt;
  auto element = [](const Entry& entry) {
    using JSONTextEdit::Value;
    return JSONTextEdit::Item{std::nullopt, Value::object({{"key", entry.key}, {"command", entry.command}}), true};
  };
  std::string edited;
  auto document = JSONTextEdit::Document::makeCommented(text);
  if (!document) {
    // Only white space and comments: the list goes after them.
    if (!before->empty() || JSONValue::decode(JSONC::strip(text))) return std::nullopt;
    edited = std::string(text);
    // The last line may be a comment without a line end, and a bracket put right after it would
    // become part of the comment.
    if (!edited.empty() && edited.back() != '\n') edited += '\n';
    edited += "[\n]\n";
    document = JSONTextEdit::Document::makeCommented(edited);
    if (!document) return std::nullopt;
  }
  // Positions in `before` are used below as positions in the document, so both readings must have
  // found the same number of elements.
  if (document->root->kind != JSONTextEdit::Node::Kind::array || document->root->elements.size() != before->size()) {
    return std::nullopt;
  }
  // The entries that stay are the ones `user` keeps in order; the rest of
  // `user` is new and goes at the end.
  std::set<std::size_t> going;
  // Counts how many wanted entries are matched. With A, B, C in the file and A, C, D wanted, A
  // matches, B goes, C matches, and D is appended. A changed order works too: from A, B to B, A,
  // the first A goes, B stays, and A is added at the end.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < before->size(); ++i) {
    if (kept < user.size() && (*before)[i] == user[kept]) {
      ++kept;
    } else {
      going.insert(i);
    }
  }
  // Removing first, then adding to the text that is left: an entry added
  // after a removed last one would touch its bytes.
  auto removed = document->applying(document->removing(going, *document->root));
  if (!removed) return std::nullopt;
  if (kept < user.size()) {
    // The text is read again because positions found in the first document no longer fit once
    // entries are gone.
    auto shorter = JSONTextEdit::Document::makeCommented(*removed);
    if (!shorter) return std::nullopt;
    std::vector<JSONTextEdit::Item> items;
    for (std::size_t k = kept; k < user.size(); ++k) items.push_back(element(user[k]));
    auto added = shorter->applying({shorter->appending(items, *shorter->root)});
    if (!added) return std::nullopt;
    removed = std::move(added);
  }
  // Nothing goes out that does not read as the entries meant.
  auto after = parseUserFile(*removed);
  if (!after || *after != user) return std::nullopt;
  return std::move(*removed);
}

// Checks in order: readable, at most two presses, a modifier, then clashes with other commands.
// Exactly the same keys on another command are no problem here; callers such as build() deal with
// those themselves.
std::optional<KeyProblem> keyProblem(std::string_view key, std::string_view command,
                                     const std::vector<Keybinding>& bindings) {
  auto strokes = parseStrokes(key);
  if (!strokes) return KeyProblem{KeyProblem::Unreadable{std::string(key)}};
  if (strokes->size() > 2) return KeyProblem{KeyProblem::TooLong{}};
  const KeyStroke& first = strokes->front();
  auto needed = KeyStroke::Modifiers::command() | KeyStroke::Modifiers::control() | KeyStroke::Modifiers::option();
  // Only the first press needs a modifier, because the second comes while a chord is already
  // waiting. Shift alone is not enough, since shift+a types a letter; a function key types nothing
  // and may stand alone.
  if ((first.modifiers & needed).isEmpty() && !isFunctionKey(first.key)) return KeyProblem{KeyProblem::NeedsModifier{}};

  // Clearing the terminal shares "cmd+k" with the chords that begin with it.
  if (command == kClearTerminal) return std::nullopt;
  for (const auto& binding : bindings) {
    // The command's own bindings are no obstacle, so its key can be made longer or shorter.
    if (binding.command == command || binding.command == kClearTerminal) continue;
    // If "cmd+k cmd+s" is bound, a new "cmd+k" would not run at once: KeyResolver would wait for
    // the next press.
    if (strokes->size() < binding.strokes.size() && beginsWith(binding.strokes, *strokes)) {
      return KeyProblem{KeyProblem::StartsLonger{symbolText(*strokes), binding.symbol(), binding.command}};
    }
    // The reverse case: if cmd+b is bound, a new "cmd+b x" would make cmd+b wait from then on.
    if (binding.strokes.size() < strokes->size() && beginsWith(*strokes, binding.strokes)) {
      return KeyProblem{KeyProblem::AlreadyTaken{binding.symbol(), binding.command}};
    }
  }
  return std::nullopt;
}

// A three-way merge: `base` is what the caller started from, `mine` what it wants now, `current`
// what is there now. With base A, B, mine A, C and current A, B, D, the result is A, D, C: the
// caller's removal of B and its new C are applied, and D, added by someone else, stays.
std::vector<Entry> merged(const std::vector<Entry>& base, const std::vector<Entry>& mine,
                          const std::vector<Entry>& current) {
  const auto holds = [](const std::vector<Entry>& list, const Entry& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
  };
  std::vector<Entry> result;
  for (const Entry& entry : current) {
    // Taken out by the caller since its base: gone, whoever else holds it.
    if (holds(base, entry) && !holds(mine, entry)) continue;
    result.push_back(entry);
  }
  for (const Entry& entry : mine) {
    // An entry in both `base` and `mine` but no longer in `current` was removed by someone else
    // and is not brought back. One that both sides added appears once.
    if (!holds(base, entry) && !holds(result, entry)) result.push_back(entry);
  }
  return result;
}

std::optional<std::string> problem(std::string_view key, std::string_view command,
                                   const std::vector<Keybinding>& bindings) {
  if (auto found = keyProblem(key, command, bindings)) return found->english();
  return std::nullopt;
}

std::optional<std::string> shownProblem(std::string_view key, std::string_view command,
                                        const std::vector<Keybinding>& bindings) {
  if (auto found = keyProblem(key, command, bindings)) return found->shown();
  return std::nullopt;
}

}  // namespace Keymap

// notWritten and notFlushed must not be mixed up: the first tells the person that the old content
// still stands, the second that the new content is already in place.
std::string KeybindingsFileFailure::description() const {
  switch (kind) {
    case Kind::unreadable:
      return L10n::display("Vesk couldn't read the keybindings file %@ (%@), so it left the file as it is.",
                           {path, reason});
    case Kind::notKeybindings:
      return L10n::display("The keybindings file %@ couldn't be read: %@. Vesk left the file as it is.", {path, reason});
    case Kind::notCreated:
      return L10n::display("Vesk couldn't make the keybindings file %@ (%@).", {path, reason});
    case Kind::refused:
      return L10n::display("Vesk didn't save the keybindings file %@: %@", {path, reason});
    case Kind::notWritten:
      return L10n::display("Vesk couldn't save the keybindings file %@ (%@). The file is as it was.", {path, reason});
    case Kind::notFlushed:
      return L10n::display("Vesk saved the keybindings file %@, but couldn't make sure it is on the disk (%@).",
                           {path, reason});
  }
  return {};
}

namespace KeybindingsFile {

namespace {

Failure failure(Failure::Kind kind, const std::filesystem::path& path, std::string reason) {
  return Failure{kind, path.string(), std::move(reason)};
}

// The file's entries, or nothing when there is no file.
tl::expected<std::optional<std::vector<Keymap::Entry>>, Failure> entriesOf(
    const tl::expected<std::optional<std::string>, SettingsFile::Failure>& text, const std::filesystem::path& path) {
  if (!text) return tl::unexpected(failure(Failure::Kind::unreadable, path, text.error().reason));
  // No file must stay distinct from a file with an empty list, because load() creates the example
  // only in the first case.
  if (!*text) return std::optional<std::vector<Keymap::Entry>>();
  auto entries = Keymap::parseUserFile(**text);
  if (!entries) return tl::unexpected(failure(Failure::Kind::notKeybindings, path, entries.error().description()));
  return std::optional(std::move(*entries));
}

// `committed` means the new content is already at the path and only the flush to disk failed.
Failure notSaved(const std::filesystem::path& path, const GuardedFile::Failure& failed) {
  return failure(failed.committed ? Failure::Kind::notFlushed : Failure::Kind::notWritten, path, failed.description());
}

}  // namespace

// Reads without creating anything first, so a file that is there is returned directly. The flag in
// the result is true only when this call made the file.
tl::expected<Loaded, Failure> load(const std::filesystem::path& path, const FileCalls* calls) {
  auto read = entriesOf(SettingsFile::readText(path), path);
  if (!read) return tl::unexpected(read.error());
  if (*read) return Loaded{std::move(**read), false};
  // A first launch: the commented example, made only where nothing is. Two
  // first launches make it one at a time; the later one reads what the first made.
  auto made = GuardedFile::change(path, SettingsFile::guardedOptions(calls), [&](const GuardedFile::Found& found) {
    // Reads again inside the guarded change, since the file may have appeared after the first
    // look. The outcome goes into the outer `read`, which the lines after the call examine.
    read = entriesOf(SettingsFile::textOf(found, path), path);
    if (!read || *read) return GuardedFile::Decision::keep();
    return GuardedFile::Decision::create(Keymap::defaultFileContents());
  });
  // Looked at before `made`, because a file that was found but could not be read matters more than
  // the fact that nothing was written. If the callback never ran, `read` still says that there is
  // no file.
  if (!read) return tl::unexpected(read.error());
  if (*read) return Loaded{std::move(**read), false};
  // Only the flush failed: the example is there, and a crash losing it loses nothing.
  if (made ? made->written : made.error().committed) return Loaded{{}, true};
  if (made.error().system.code != EEXIST) {
    return tl::unexpected(failure(Failure::Kind::notCreated, path, made.error().description()));
  }
  // Someone outside the lock made it first.
  read = entriesOf(SettingsFile::readText(path), path);
  if (!read) return tl::unexpected(read.error());
  // The file was reported as existing and is gone again by now; this gives up with an error
  // instead of trying once more.
  if (!*read) return tl::unexpected(failure(Failure::Kind::notCreated, path, std::strerror(EEXIST)));
  return Loaded{std::move(**read), false};
}

// The shared way of changing the file; rebind, reset and save each pass in a function from the old
// entries to the new ones. That function sees entries only, while the text, with its comments, is
// edited here. The callback hands its results out through `refused` and `wanted`.
tl::expected<std::vector<Keymap::Entry>, Failure> change(const std::filesystem::path& path, const Change& change,
                                                        const FileCalls* calls) {
  // Changes take turns, each made to the file read again under the lock:
  // none writes over an entry another one saved.
  std::optional<Failure> refused;
  std::vector<Keymap::Entry> wanted;
  auto changed = GuardedFile::change(path, SettingsFile::guardedOptions(calls), [&](const GuardedFile::Found& found) {
    // The callback can run more than once, as when a damaged file is looked at again, and a
    // refusal from an earlier run must not outlive a later success.
    refused.reset();
    auto text = SettingsFile::textOf(found, path);
    if (!text) {
      refused = failure(Failure::Kind::unreadable, path, text.error().reason);
      return GuardedFile::Decision::keep();
    }
    // Without a file the edit starts from the example text, so the new file carries its explaining
    // comments too.
    const std::string current = *text ? **text : Keymap::defaultFileContents();
    // A file that does not read is the person's to mend; saving would lose
    // it. It may be another program's save half done: the refusal stands
    // once the file has stood so.
    auto entries = Keymap::parseUserFile(current);
    if (!entries) {
      refused = failure(Failure::Kind::notKeybindings, path, entries.error().description());
      return GuardedFile::Decision::refusedAsDamaged();
    }
    // Here `change` is the caller's function, which hides the one being defined. It may refuse,
    // and its failure is passed on unaltered.
    auto next = change(*entries);
    if (!next) {
      refused = next.error();
      return GuardedFile::Decision::keep();
    }
    // Set before the check for an unchanged text, so the caller gets the entries even when nothing
    // has to be written.
    wanted = std::move(*next);
    auto edited = Keymap::editedText(current, wanted);
    if (!edited) {
      refused = failure(Failure::Kind::refused, path,
                        L10n::display("the file couldn't be changed without rewriting what you wrote in it"));
      return GuardedFile::Decision::keep();
    }
    // A missing file is written even when the text equals the example, so that it exists
    // afterwards. The test stands before the read-only check, so a change that alters nothing
    // succeeds on a read-only file.
    if (*text && *edited == current) return GuardedFile::Decision::keep();
    if (found.readOnly()) {
      refused = failure(Failure::Kind::refused, path, L10n::display("the file is read-only."));
      return GuardedFile::Decision::keep();
    }
    // The reader takes at most this many bytes, so a larger file could be saved but not read
    // again.
    if (edited->size() > SettingsFile::kMaxBytes) {
      refused = failure(Failure::Kind::refused, path, L10n::display("the file would be larger than 4 MB"));
      return GuardedFile::Decision::keep();
    }
    return GuardedFile::Decision::write(std::move(*edited));
  });
  // The callback's own refusal comes first, since it names the exact reason; after it, an error in
  // `changed` is about the saving itself.
  if (refused) return tl::unexpected(std::move(*refused));
  if (!changed) return tl::unexpected(notSaved(path, changed.error()));
  return wanted;
}

// The new key is worked out from the entries as they stand in the file at that moment, not from a
// list the caller read earlier.
tl::expected<std::vector<Keymap::Entry>, Failure> rebind(const std::filesystem::path& path, std::string_view command,
                                                        std::optional<std::string_view> key, const FileCalls* calls) {
  return change(
      path,
      [&](const std::vector<Keymap::Entry>& user) -> tl::expected<std::vector<Keymap::Entry>, Failure> {
        auto entries = Keymap::rebound(user, command, key);
        if (!entries) return tl::unexpected(failure(Failure::Kind::refused, path, entries.error().shown()));
        return std::move(*entries);
      },
      calls);
}

tl::expected<std::vector<Keymap::Entry>, Failure> reset(const std::filesystem::path& path, std::string_view command,
                                                       const FileCalls* calls) {
  return change(
      path,
      [&](const std::vector<Keymap::Entry>& user) -> tl::expected<std::vector<Keymap::Entry>, Failure> {
        // The namespace is needed, as a bare `reset` would find the function being defined here.
        return Keymap::reset(user, command);
      },
      calls);
}

// `base` must be the list the caller had before its own edits. With an empty `base` nothing is
// ever removed: the entries of `user` that the file lacks are only added.
tl::expected<std::vector<Keymap::Entry>, Failure> save(const std::filesystem::path& path,
                                                      const std::vector<Keymap::Entry>& base,
                                                      const std::vector<Keymap::Entry>& user, const FileCalls* calls) {
  return change(
      path,
      [&](const std::vector<Keymap::Entry>& current) -> tl::expected<std::vector<Keymap::Entry>, Failure> {
        return Keymap::merged(base, user, current);
      },
      calls);
}

}  // namespace KeybindingsFile

}  // namespace vesk
