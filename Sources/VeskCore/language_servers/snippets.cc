/*
 * Turns a snippet into plain text in one forward walk, body copying characters to out_ while at_
 * moves on. A placeholder with a default calls body again with the closing brace as its stop, so
 * defaults nest: "${1:a ${2:b}}" gives "a b".
 */
#include "VeskCore/language_servers/snippets.h"

#include <optional>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "VeskCore/core/user_characters.h"

namespace vesk::Snippets {

namespace {

class Walk {
 public:
  explicit Walk(std::string_view text) : chars_(text) {}

  std::string run() {
    body(std::nullopt);
    return std::move(out_);
  }

 private:
  bool more() const { return at_ < chars_.count(); }
  bool is(char c, std::size_t offset = 0) const { return chars_.is(at_ + offset, c); }

  // A character whose first code point is numeric in any script.
  bool numeric(std::size_t i) const {
    if (i >= chars_.count()) return false;
    std::string_view c = chars_.at(i);
    std::int32_t p = 0;
    UChar32 cp;
    U8_NEXT(c.data(), p, static_cast<std::int32_t>(c.size()), cp);
    // U8_NEXT sets cp below zero for ill-formed bytes, which then count as not numeric.
    return cp >= 0 && u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
  }

  void write(std::size_t i) { out_.append(chars_.at(i)); }

  void skipPast(char stop) {
    while (more() && !is(stop)) ++at_;
    if (more()) ++at_;
  }

  // Writes plain text until the stop character (consumed) or the end; true
  // when the whole walk must end.
  bool body(std::optional<char> stop) {
    while (more()) {
      if (stop && is(*stop)) {
        ++at_;
        return false;
      }
      if (is('\\')) {
        if (at_ + 1 < chars_.count()) {
          write(at_ + 1);
          at_ += 2;
        } else {
          // A backslash at the very end has nothing to escape and is written itself.
          write(at_);
          ++at_;
        }
        continue;
      }
      if (is('$') && is('{', 1)) {
        at_ += 2;
        while (numeric(at_)) ++at_;
        // The text ended inside something like "${1": nothing more can be written, and true
        // unwinds the enclosing body calls.
        if (!more()) return true;
        if (is(':')) {
          ++at_;
          if (body('}')) return true;
        } else if (is('|')) {
          ++at_;
          while (more() && !is(',') && !is('|')) write(at_++);
          skipPast('}');
        } else {
          // Neither a default nor a choice, as in "${1}" or "${name}": nothing is written up to
          // the brace.
          skipPast('}');
        }
        continue;
      }
      if (is('$') && numeric(at_ + 1)) {
        ++at_;
        while (numeric(at_)) ++at_;
        continue;
      }
      write(at_++);
    }
    return false;
  }

  UserCharacters chars_;
  std::size_t at_ = 0;
  std::string out_;
};

}  // namespace

std::string plainText(std::string_view snippet) { return Walk(snippet).run(); }

}  // namespace vesk::Snippets
