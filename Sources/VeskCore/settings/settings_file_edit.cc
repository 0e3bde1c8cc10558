// One value changed in the settings text itself: the top-level members are
// found past comments and strings, and only the chosen value's characters
// are replaced, so everything else the person wrote stays byte for byte.
#include <algorithm>
#include <chrono>
#include <system_error>

#include "VeskCore/core/json_text_edit.h"
#include "VeskCore/core/jsonc.h"
#include "VeskCore/core/l10n.h"
#include "VeskCore/settings/settings_file.h"
#include "VeskCore/settings/settings_schema.h"

namespace vesk {

std::string SettingsEditFailure::description() const {
  switch (kind) {
    case Kind::notAnObject:
      return L10n::display("The settings file doesn't hold one JSON object, so \"%@\" wasn't set.", {key});
    case Kind::malformed:
      return L10n::display("The settings file isn't valid JSON, so \"%@\" wasn't set. Fix the file and try again.",
                           {key});
    case Kind::notJSON: return L10n::display("The value for \"%@\" isn't JSON, so it wasn't set.", {key});
  }
  return {};
}

namespace SettingsFile {

namespace {

// One member of the top-level object, by byte offsets.
struct Member {
  std::string key;  // unescaped
  std::size_t keyStart = 0;
  std::size_t valueStart = 0;
  std::size_t valueEnd = 0;  // just past the value
};

struct TopObject {
  std::size_t open = 0;  // the "{"
  std::vector<Member> members;
};

enum class Found { object, blank, notAnObject, malformed, openComment };

// Walks a settings text (JSON with comments) as its reader sees it, comments
// and strings passed over. Every character it looks for is ASCII and no byte
// of a longer UTF-8 sequence is, so it walks bytes: a mark or a joiner next
// to a quote leaves the quote a quote.
class Walker {
 public:
  explicit Walker(std::string_view text) : text_(text) {}

  Found topObject(TopObject& object) {
    if (!skip()) return Found::openComment;
    if (atEnd()) return Found::blank;
    if (!is('{')) return Found::notAnObject;
    object.open = i_++;
    if (!skip()) return Found::malformed;
    if (is(',')) {
      // "{,}": the reader drops a comma before a closing brace, here too.
      ++i_;
      if (!skip() || !is('}')) return Found::malformed;
    }
    for (;;) {
      if (!skip() || atEnd()) return Found::malformed;
      if (is('}')) return closed();
      Member member;
      member.keyStart = i_;
      if (!is('"') || !string() || !decodedKey(member)) return Found::malformed;
      if (!skip() || !is(':')) return Found::malformed;
      ++i_;
      if (!skip()) return Found::malformed;
      member.valueStart = i_;
      if (!value()) return Found::malformed;
      member.valueEnd = i_;
      object.members.push_back(std::move(member));
      if (!skip() || atEnd()) return Found::malformed;
      if (is(',')) {
        ++i_;  // a "}" next closes the object: the reader drops a trailing comma
      } else if (is('}')) {
        return closed();
      } else {
        return Found::malformed;
      }
    }
  }

 private:
  bool atEnd() const { return i_ >= text_.size(); }
  bool is(char c) const { return isAt(i_, c); }
  bool isAt(std::size_t k, char c) const { return k < text_.size() && text_[k] == c; }
  // The white space the reader takes between tokens.
  bool isSpace(std::size_t k) const { return isAt(k, ' ') || isAt(k, '\t') || isAt(k, '\n') || isAt(k, '\r'); }
  bool commentStarts(std::size_t k) const { return isAt(k, '/') && (isAt(k + 1, '/') || isAt(k + 1, '*')); }

  // At the object's closing brace: only white space and comments may follow,
  // or the reader could never read the text the value is put into.
  Found closed() {
    ++i_;
    if (skip() && !atEnd()) return Found::notAnObject;
    return Found::object;
  }

  // Past white space and comments; false inside a block comment that never closes.
  bool skip() {
    while (!atEnd()) {
      if (isSpace(i_)) {
        ++i_;
      } else if (commentStarts(i_)) {
        if (!skipComment()) return false;
      } else {
        return true;
      }
    }
    return true;
  }

  // Past the comment that starts here, up to the line break after a line
  // comment; false, staying put, for a block comment that never closes.
  bool skipComment() {
    if (isAt(i_ + 1, '/')) {
      i_ = std::min(text_.find_first_of("\n\r", i_ + 2), text_.size());
      return true;
    }
    std::size_t close = text_.find("*/", i_ + 2);
    if (close == std::string_view::npos) return false;
    i_ = close + 2;
    return true;
  }

  // Past the string at the current quote; false when it never closes.
  bool string() {
    for (++i_; !atEnd(); ++i_) {
      if (is('\\')) {
        ++i_;
      } else if (is('"')) {
        ++i_;
        return true;
      }
    }
    return false;
  }

  bool decodedKey(Member& member) const {
    std::string_view quoted = text_.substr(member.keyStart, i_ - member.keyStart);
    if (quoted.find('\\') == std::string_view::npos) {
      member.key = std::string(quoted.substr(1, quoted.size() - 2));
      return true;
    }
    auto read = JSONValue::decode(quoted);
    if (!read || !read->stringValue()) return false;
    member.key = *read->stringValue();
    return true;
  }

  // Past one value: a string, a bracketed value with everything inside it, or a bare word.
  bool value() {
    if (atEnd()) return false;
    if (is('"')) return string();
    if (is('{') || is('[')) {
      int depth = 0;
      while (!atEnd()) {
        if (is('"')) {
          if (!string()) return false;
          continue;
        }
        if (commentStarts(i_)) {
          if (!skip()) return false;
          continue;
        }
        if (is('{') || is('[')) {
          ++depth;
        } else if (is('}') || is(']')) {
          if (--depth == 0) {
            ++i_;
            return true;
          }
        }
        ++i_;
      }
      return false;
    }
    // A bare word. The reader drops comments and nothing else, so comments
    // with no white space around them ("tr/**/ue") lie inside the word and go
    // with it; the value ends after its last bare character.
    std::size_t start = i_;
    std::size_t end = i_;
    for (;;) {
      while (isBare(i_)) end = ++i_;
      if (end == start || !commentStarts(i_)) break;
      const std::size_t comment = i_;
      while (commentStarts(i_) && skipComment()) {
      }
      if (!isBare(i_)) {
        i_ = comment;
        break;
      }
    }
    i_ = end;
    return end > start;
  }

  bool isBare(std::size_t k) const {
    return k < text_.size() && !isSpace(k) && !commentStarts(k) && !isAt(k, ',') && !isAt(k, '}') &&
           !isAt(k, ']') && !isAt(k, '{') && !isAt(k, '[') && !isAt(k, '"') && !isAt(k, ':');
  }

  std::string_view text_;
  std::size_t i_ = 0;
};

// Whether only spaces and tabs stand before the byte on its line.
bool beginsLine(std::string_view text, std::size_t at) {
  while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t')) --at;
  return at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r';
}

// The spaces and tabs before the member, when it begins its line; else two spaces.
std::string memberIndent(std::string_view text, std::size_t keyByte) {
  std::size_t k = keyByte;
  while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) --k;
  if (k > 0 && text[k - 1] != '\n' && text[k - 1] != '\r') return "  ";
  return std::string(text.substr(k, keyByte - k));
}

// The text's own line break: the first one in it (CR LF, a lone CR or LF), else LF.
std::string lineBreakOf(std::string_view text) {
  std::size_t at = text.find_first_of("\n\r");
  if (at == std::string_view::npos || text[at] == '\n') return "\n";
  return at + 1 < text.size() && text[at + 1] == '\n' ? "\r\n" : "\r";
}

}  // namespace

tl::expected<std::string, EditFailure> setting(std::string_view key, std::string_view json, std::string_view text) {
  auto failure = [&](EditFailure::Kind kind) { return tl::unexpected(EditFailure{kind, std::string(key)}); };
  // One value only: a value's text must not be able to add members of its own.
  if (!JSONValue::decode(json)) return failure(EditFailure::Kind::notJSON);

  // A byte order mark, which the reader passes over, stays in front of the edited text.
  const std::string_view body = JSONC::withoutByteOrderMark(text);
  const std::string_view mark = text.substr(0, text.size() - body.size());
  text = body;

  TopObject object;
  Found found = Walker(text).topObject(object);
  const std::string newline = lineBreakOf(text);
  const std::string quotedKey = JSONTextEdit::Document::quoted(key);
  const std::string member = quotedKey + ": " + std::string(json);
  std::string out(mark);
  out.reserve(mark.size() + text.size() + member.size() + 8);

  switch (found) {
    case Found::notAnObject: return failure(EditFailure::Kind::notAnObject);
    case Found::malformed: return failure(EditFailure::Kind::malformed);
    case Found::blank:
    case Found::openComment: {
      // Nothing but white space and comments: a new object, and nothing of theirs dropped.
      std::string made = "{" + newline + "  " + member + newline + "}" + newline;
      if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return out + made;
      if (found == Found::openComment) return out + made + std::string(text);
      out.append(text);
      if (!out.ends_with('\n') && !out.ends_with('\r')) out += newline;
      return out + made;
    }
    case Found::object:
      // A text the reader refuses stays refused: a value put into it would never count.
      if (!VeskSettings::parseReporting(text)) return failure(EditFailure::Kind::malformed);
      break;
  }

  for (auto m = object.members.rbegin(); m != object.members.rend(); ++m) {
    if (m->key != key) continue;
    out.append(text.substr(0, m->valueStart));
    out.append(json);
    out.append(text.substr(m->valueEnd));
    return out;
  }

  const std::size_t afterBrace = object.open + 1;
  out.append(text.substr(0, afterBrace));
  if (object.members.empty()) {
    out += newline + "  " + member;
    out.append(text.substr(afterBrace));
    return out;
  }
  // Indented as the first member that begins its own line.
  std::string indent = "  ";
  for (const Member& m : object.members) {
    if (beginsLine(text, m.keyStart)) {
      indent = memberIndent(text, m.keyStart);
      break;
    }
  }
  out += newline + indent + member + ",";
  const std::size_t first = object.members.front().keyStart;
  if (text.substr(afterBrace, first - afterBrace).find_first_of("\r\n") == std::string_view::npos) {
    // The first member shared the brace's line: it moves to a line of its own, not onto the new member's.
    std::size_t rest = afterBrace;
    while (text[rest] == ' ' || text[rest] == '\t') ++rest;
    out += newline + indent;
    out.append(text.substr(rest));
  } else {
    out.append(text.substr(afterBrace));
  }
  return out;
}

tl::expected<std::string, EditFailure> settingString(std::string_view key, std::string_view value,
                                                     std::string_view text) {
  return setting(key, SettingsSchema::json(JSONValue(value)), text);
}

tl::expected<void, Failure> save(const std::filesystem::path& path, std::string_view key, const JSONValue& value,
                                 const FileCalls* calls) {
  auto json = value.encode();
  if (!json) return tl::unexpected(Failure{Failure::Kind::notEdited, path.string(), json.error().description()});
  // Saves of one file, from any process, take turns, each setting its value
  // in the text read again under the lock: none writes over a value another one saved.
  std::optional<Failure> refused;
  auto saved = GuardedFile::change(path, guardedOptions(calls), [&](const GuardedFile::Found& found) {
    refused.reset();
    auto read = textOf(found, path);
    if (!read) {
      refused = read.error();
      return GuardedFile::Decision::keep();
    }
    const std::string current = *read ? **read : VeskSettings::defaultFileContents();
    auto edited = setting(key, *json, current);
    if (!edited) {
      refused = Failure{Failure::Kind::notEdited, path.string(), edited.error().description()};
      // A text that can't take the value may be another program's save half
      // done: the refusal stands once the file has stood so.
      return edited.error().kind == EditFailure::Kind::notJSON ? GuardedFile::Decision::keep()
                                                               : GuardedFile::Decision::refusedAsDamaged();
    }
    if (*read && *edited == current) return GuardedFile::Decision::keep();
    if (found.readOnly()) {
      refused = Failure{Failure::Kind::notEdited, path.string(), L10n::display("the file is read-only.")};
      return GuardedFile::Decision::keep();
    }
    // A file the reader refuses would take every setting back to its default.
    if (edited->size() > kMaxBytes) {
      refused = Failure{Failure::Kind::notEdited, path.string(), L10n::display("the file would be larger than 4 MB")};
      return GuardedFile::Decision::keep();
    }
    return GuardedFile::Decision::write(std::move(*edited));
  });
  if (refused) return tl::unexpected(std::move(*refused));
  if (!saved) return tl::unexpected(notSaved(path, saved.error()));
  return {};
}

}  // namespace SettingsFile

}  // namespace vesk
