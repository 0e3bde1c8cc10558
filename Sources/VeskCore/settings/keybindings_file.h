// The person's keybindings.json: a list of key and command pairs laid over
// the default keymap ("-" before a command takes a key away). Reading it whole
// or not at all, merging defaults, plugin keys and the person's entries into
// the bindings in force, the edits made when one command's key is set, removed
// or reset, the saved text, and the check of a proposed key with its sentence
// in English and in the interface language (plugin validation runs it with no
// bindings, so only the key's form is judged). KeybindingsFile reads and
// saves the file itself and never saves over a file it cannot read. Pure
// functions over values, and whole-file reads and writes; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/guarded_file.h"
#include "VeskCore/settings/keymap.h"

namespace vesk {

namespace Keymap {

// Why the keybindings text was not read; description() is the sentence shown,
// in the interface language.
struct ParseError {
  enum class Kind { invalidJSON, badEntry };
  Kind kind = Kind::invalidJSON;
  std::string message;  // invalidJSON: the JSON reader's words; badEntry: the sentence itself

  // "Invalid JSON: <message>", or the badEntry sentence.
  std::string description() const;
  bool operator==(const ParseError&) const = default;
};

// Why a key cannot be given to a command.
struct KeyProblem {
  struct Unreadable {  // the text is not key text
    std::string key;
    bool operator==(const Unreadable&) const = default;
  };
  struct StartsLonger {  // the key is the start of a longer binding
    std::string keys;    // the proposed key's symbols
    std::string longer;  // the longer binding's symbols
    std::string command;
    bool operator==(const StartsLonger&) const = default;
  };
  struct AlreadyTaken {  // a shorter binding is the start of the key
    std::string keys;    // the shorter binding's symbols
    std::string command;
    bool operator==(const AlreadyTaken&) const = default;
  };
  struct TooLong {  // more than two presses
    bool operator==(const TooLong&) const = default;
  };
  struct NeedsModifier {  // the first press holds no ⌘, ⌃ or ⌥ and is not a function key
    bool operator==(const NeedsModifier&) const = default;
  };

  std::variant<Unreadable, StartsLonger, AlreadyTaken, TooLong, NeedsModifier> held;

  // The sentence in English.
  std::string english() const;
  // The same sentence in the interface language.
  std::string shown() const;

  bool operator==(const KeyProblem&) const = default;
};

// The text of a new keybindings.json: a commented example and an empty list.
const std::string& defaultFileContents();

// The entries of a keybindings text (JSON with comments), keys as written.
// An empty text, or one of only comments, has none. The first bad element
// fails the whole read: invalidJSON when the text is not JSON, badEntry when
// it is not a list of objects, when an element lacks a text "key" or
// "command", or when a key does not read as key text. Other members ("when")
// are ignored; the number and form of presses are not checked here.
tl::expected<std::vector<Entry>, ParseError> parseUserFile(std::string_view text);

// The bindings in force: the defaults in table order; then each plugin key
// that reads, has no key problem against the list so far and whose presses
// nobody holds yet; then the person's entries in order (an unbind entry
// removes its command's bindings of exactly that key; any other entry takes
// its key from every command and is appended). Unreadable keys are skipped.
// Never fails.
std::vector<Keybinding> build(const std::vector<Entry>& user, const std::vector<Entry>& plugins);

// The person's entries after giving `command` the key `key`, or no key when
// absent: the command's own entries go, each of its default keys is
// unbound, and with a key, other entries of exactly that key go (unbind
// entries stay) and (key, command) is appended. Fails with Unreadable, the
// list unchanged, when the key is not key text: such an entry would make the
// whole file unreadable.
tl::expected<std::vector<Entry>, KeyProblem> rebound(const std::vector<Entry>& user, std::string_view command,
                                                     std::optional<std::string_view> key);

// The person's entries without any for `command` or "-" + `command`; the
// command then has its default and plugin keys again.
std::vector<Entry> reset(const std::vector<Entry>& user, std::string_view command);

// The entries the file is to hold when a caller who read `base` now wants
// `mine` and the file holds `current`: the current entries in their order
// less those the caller took out since its base, then the caller's new
// ones that are not there yet.
std::vector<Entry> merged(const std::vector<Entry>& base, const std::vector<Entry>& mine,
                          const std::vector<Entry>& current);

// The text to save: a header comment line, then the entries one per line as
// two spaces and compact JSON {"command":...,"key":...}, inside "[" and "]".
// An entry whose key or command is not UTF-8 is left out: it has no JSON form.
std::string fileContents(const std::vector<Entry>& user);

// The keybindings text changed to hold exactly `user`: the elements of
// entries that stay keep their bytes ("when" and other members, spacing),
// comments stay, the other elements go, and new entries are added at the
// end, one per line. A text of only white space and comments gets the list
// after them. Nothing when the text is no list that can be edited so (a
// comment left open, a value of another kind) or the result would not read
// back as `user`.
std::optional<std::string> editedText(std::string_view text, const std::vector<Entry>& user);

// Why `key` cannot be given to `command` against the bindings in force, the
// first rule that applies: it does not read; it has more than two presses;
// its first press holds no command, control or option and is not a function
// key ("f" and digits); it begins a longer binding of another command, or a
// shorter binding of another command begins it (clearTerminal, proposed or
// bound, is exempt from those two). Nothing when the key may be given; a key
// equal to another command's key is allowed.
std::optional<KeyProblem> keyProblem(std::string_view key, std::string_view command,
                                     const std::vector<Keybinding>& bindings);
// The problem's English sentence, or nothing.
std::optional<std::string> problem(std::string_view key, std::string_view command,
                                   const std::vector<Keybinding>& bindings);
// The problem's sentence in the interface language, or nothing.
std::optional<std::string> shownProblem(std::string_view key, std::string_view command,
                                        const std::vector<Keybinding>& bindings);

}  // namespace Keymap

// Why the keybindings file was not read, made or saved; the file was left as it is.
struct KeybindingsFileFailure {
  enum class Kind {
    unreadable,      // could not be read as UTF-8 text of at most 4 MB
    notKeybindings,  // read, but not a keybindings text (reason: its ParseError)
    notCreated,      // missing, and the default file could not be made
    refused,         // the entries would not read back, so nothing was saved
    notWritten,      // the new text could not replace the file
    notFlushed,      // the new text is in place, but its folder could not be flushed
  };
  Kind kind = Kind::unreadable;
  std::string path;
  std::string reason;

  std::string description() const;
  bool operator==(const KeybindingsFileFailure&) const = default;
};

namespace KeybindingsFile {

using Failure = KeybindingsFileFailure;

struct Loaded {
  std::vector<Keymap::Entry> user;
  bool created = false;  // the file was missing and now holds the default text
};

// The person's entries from the file at `path`. A missing file is made (with
// its folder) holding Keymap::defaultFileContents(); nothing that exists is
// overwritten. Fails (unreadable, notKeybindings or notCreated) with the file
// left as it is; the caller then uses no entries of the person's.
[[nodiscard]] tl::expected<Loaded, Failure> load(const std::filesystem::path& path, const FileCalls* calls = nullptr);

// How the person's entries change: from the entries the file holds when
// the change is made to the ones it is to hold.
using Change = std::function<tl::expected<std::vector<Keymap::Entry>, Failure>(const std::vector<Keymap::Entry>&)>;

// How long a change waits for another one to release the file's lock.
inline constexpr int kLockWaitMilliseconds = 10'000;

// Changes the file at `path` (the default text when there is none yet) by
// `change`, and answers the entries it now holds. Changes of one path, from
// any process, take turns under the lock file beside it, each made to the
// file read again under the lock (GuardedFile), so none loses another's
// edit. The text is edited, not rewritten (Keymap::editedText): comments and
// other members stay. Fails, with the file as it was: unreadable or
// notKeybindings when the file there does not read (it is the person's to
// mend), refused when `change` refuses, the text cannot be edited to hold
// the new entries or the file is read-only (its owner may not write it),
// notWritten when the lock cannot be had within
// kLockWaitMilliseconds or the write fails; notFlushed when the new text is
// in place but its folder could not be flushed.
[[nodiscard]] tl::expected<std::vector<Keymap::Entry>, Failure> change(const std::filesystem::path& path,
                                                                     const Change& change,
                                                                     const FileCalls* calls = nullptr);

// A change giving `command` the key (Keymap::rebound), or no key; refused
// with the key problem's sentence when the key is not key text.
[[nodiscard]] tl::expected<std::vector<Keymap::Entry>, Failure> rebind(const std::filesystem::path& path,
                                                                     std::string_view command,
                                                                     std::optional<std::string_view> key,
                                                                     const FileCalls* calls = nullptr);

// A change giving `command` its default and plugin keys again (Keymap::reset).
[[nodiscard]] tl::expected<std::vector<Keymap::Entry>, Failure> reset(const std::filesystem::path& path,
                                                                    std::string_view command,
                                                                    const FileCalls* calls = nullptr);

// A change from the entries the caller read (`base`) to the ones it wants
// (`user`), made to what the file holds then (Keymap::merged): entries
// another writer saved meanwhile stay. Answers the entries the file holds.
[[nodiscard]] tl::expected<std::vector<Keymap::Entry>, Failure> save(const std::filesystem::path& path,
                                                                   const std::vector<Keymap::Entry>& base,
                                                                   const std::vector<Keymap::Entry>& user,
                                                                   const FileCalls* calls = nullptr);

}  // namespace KeybindingsFile

}  // namespace vesk
