// One value changed in the settings text itself: the top-level members are
// found past comments and strings, and only the chosen value's characters
// are replaced, so everything else the person wrote stays byte for byte.
#include <system_error>

#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/json_text_edit.h"
#include "VeskCore/core/l10n.h"
#include "VeskCore/core/user_characters.h"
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

// One member of the top-level object, by character positions.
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

// Walks a settings text (JSON with comments) as its reader sees it: by
// user-perceived characters, comments and strings passed over.
class Walker {
 public:
  Walker(std::string_view text, const UserCharacters& c) : text_(text), c_(c) {}

  Found topObject(TopObject& object) {
    if (!skip()) return Found::openComment;
    if (i_ >= c_.count()) return Found::blank;
    if (!c_.is(i_, '{')) return Found::notAnObject;
    object.open = i_++;
    for (;;) {
      if (!skip() || i_ >= c_.count()) return Found::malformed;
      if (c_.is(i_, '}')) return Found::object;
      Member member;
      member.keyStart = i_;
      if (!c_.is(i_, '"') || !string() || !decodedKey(member)) return Found::malformed;
      if (!skip() || !c_.is(i_, ':')) return Found::malformed;
      ++i_;
      if (!skip()) return Found::malformed;
      member.valueStart = i_;
      if (!value()) return Found::malformed;
      member.valueEnd = i_;
      object.members.push_back(std::move(member));
      if (!skip() || i_ >= c_.count()) return Found::malformed;
      if (c_.is(i_, ',')) {
        ++i_;  // a "}" next closes the object: the reader drops a trailing comma
      } else if (c_.is(i_, '}')) {
        return Found::object;
      } else {
        return Found::malformed;
      }
    }
  }

 private:
  bool isSpace(std::size_t k) const {
    return c_.is(k, ' ') || c_.is(k, '\t') || c_.isLineEnd(k);
  }
  bool commentStarts(std::size_t k) const { return c_.is(k, '/') && (c_.is(k + 1, '/') || c_.is(k + 1, '*')); }

  // Past white space and comments; false inside a block comment that never closes.
  bool skip() {
    while (i_ < c_.count()) {
      if (isSpace(i_)) {
        ++i_;
      } else if (c_.is(i_, '/') && c_.is(i_ + 1, '/')) {
        i_ += 2;
        while (i_ < c_.count() && !c_.isLineEnd(i_)) ++i_;
      } else if (c_.is(i_, '/') && c_.is(i_ + 1, '*')) {
        std::size_t k = i_ + 2;
        while (k + 1 < c_.count() && !(c_.is(k, '*') && c_.is(k + 1, '/'))) ++k;
        if (k + 1 >= c_.count()) return false;
        i_ = k + 2;
      } else {
        return true;
      }
    }
    return true;
  }

  // Past the string at the current quote; false when it never closes.
  bool string() {
    for (++i_; i_ < c_.count(); ++i_) {
      if (c_.is(i_, '\\')) {
        ++i_;
      } else if (c_.is(i_, '"')) {
        ++i_;
        return true;
      }
    }
    return false;
  }

  bool decodedKey(Member& member) const {
    std::size_t from = c_.start(member.keyStart);
    std::string_view quoted = text_.substr(from, c_.start(i_) - from);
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
    if (i_ >= c_.count()) return false;
    if (c_.is(i_, '"')) return string();
    if (c_.is(i_, '{') || c_.is(i_, '[')) {
      int depth = 0;
      while (i_ < c_.count()) {
        if (c_.is(i_, '"')) {
          if (!string()) return false;
          continue;
        }
        if (commentStarts(i_)) {
          if (!skip()) return false;
          continue;
        }
        if (c_.is(i_, '{') || c_.is(i_, '[')) {
          ++depth;
        } else if (c_.is(i_, '}') || c_.is(i_, ']')) {
          if (--depth == 0) {
            ++i_;
            return true;
          }
        }
        ++i_;
      }
      return false;
    }
    std::size_t start = i_;
    while (i_ < c_.count() && !isSpace(i_) && !commentStarts(i_) && !c_.is(i_, ',') && !c_.is(i_, '}') &&
           !c_.is(i_, ']') && !c_.is(i_, '{') && !c_.is(i_, '[') && !c_.is(i_, '"') && !c_.is(i_, ':')) {
      ++i_;
    }
    return i_ > start;
  }

  std::string_view text_;
  const UserCharacters& c_;
  std::size_t i_ = 0;
};

// The spaces and tabs before the member, when it begins its line; else two spaces.
std::string memberIndent(std::string_view text, std::size_t keyByte) {
  std::size_t k = keyByte;
  while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) --k;
  if (k > 0 && text[k - 1] != '\n' && text[k - 1] != '\r') return "  ";
  return std::string(text.substr(k, keyByte - k));
}

}  // namespace

tl::expected<std::string, EditFailure> setting(std::string_view key, std::string_view json, std::string_view text) {
  auto failure = [&](EditFailure::Kind kind) { return tl::unexpected(EditFailure{kind, std::string(key)}); };
  // One value only: a value's text must not be able to add members of its own.
  if (!JSONValue::decode(json)) return failure(EditFailure::Kind::notJSON);

  UserCharacters c(text);
  TopObject object;
  Found found = Walker(text, c).topObject(object);
  const std::string newline = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const std::string quotedKey = JSONTextEdit::Document::quoted(key);
  const std::string member = quotedKey + ": " + std::string(json);

  switch (found) {
    case Found::notAnObject: return failure(EditFailure::Kind::notAnObject);
    case Found::malformed: return failure(EditFailure::Kind::malformed);
    case Found::blank:
    case Found::openComment: {
      // Nothing but white space and comments: a new object, and nothing of theirs dropped.
      std::string made = "{" + newline + "  " + member + newline + "}" + newline;
      if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return made;
      if (found == Found::openComment) return made + std::string(text);
      std::string out(text);
      if (!out.ends_with('\n') && !out.ends_with('\r')) out += newline;
      return out + made;
    }
    case Found::object: break;
  }

  for (auto m = object.members.rbegin(); m != object.members.rend(); ++m) {
    if (m->key != key) continue;
    std::string out;
    out.reserve(text.size() + json.size());
    out.append(text.substr(0, c.start(m->valueStart)));
    out.append(json);
    out.append(text.substr(c.start(m->valueEnd)));
    return out;
  }

  std::size_t afterBrace = c.start(object.open) + 1;
  std::string indent = object.members.empty() ? "  " : memberIndent(text, c.start(object.members.front().keyStart));
  std::string out;
  out.reserve(text.size() + member.size() + 8);
  out.append(text.substr(0, afterBrace));
  out += newline + indent + member + (object.members.empty() ? "" : ",");
  out.append(text.substr(afterBrace));
  return out;
}

tl::expected<std::string, EditFailure> settingString(std::string_view key, std::string_view value,
                                                     std::string_view text) {
  return setting(key, SettingsSchema::json(JSONValue(value)), text);
}

tl::expected<void, Failure> save(const std::filesystem::path& path, std::string_view key, const JSONValue& value) {
  auto read = readText(path);
  if (!read) return tl::unexpected(read.error());
  auto json = value.encode();
  if (!json) return tl::unexpected(Failure{Failure::Kind::notEdited, path.string(), json.error().description()});
  const std::string current = *read ? **read : VeskSettings::defaultFileContents();
  auto edited = setting(key, *json, current);
  if (!edited) return tl::unexpected(Failure{Failure::Kind::notEdited, path.string(), edited.error().description()});
  if (*read && *edited == current) return {};
  if (!*read && path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return tl::unexpected(Failure{Failure::Kind::notWritten, path.string(), error.message()});
  }
  if (auto written = DurableFile::write(*edited, path); !written) {
    return tl::unexpected(Failure{Failure::Kind::notWritten, path.string(), written.error().description()});
  }
  return {};
}

}  // namespace SettingsFile

}  // namespace vesk
