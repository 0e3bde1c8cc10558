#include "VeskCore/core/jsonc.h"

#include <memory>
#include <optional>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "VeskCore/core/unicode.h"

namespace vesk::JSONC {

namespace {

// The text cut into user-perceived characters, each a byte range.
class Characters {
 public:
  explicit Characters(std::string_view text) : text_(text) {
    starts_.reserve(text.size() + 1);
    if (unicode::isASCII(text)) {
      // In ASCII only a carriage return and a line feed join into one character.
      for (std::size_t i = 0; i < text.size(); ++i) {
        starts_.push_back(i);
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      }
    } else {
      cutWithICU();
    }
    starts_.push_back(text.size());
  }

  std::size_t count() const { return starts_.size() - 1; }
  std::string_view at(std::size_t i) const { return text_.substr(starts_[i], starts_[i + 1] - starts_[i]); }

  // Whether character i is exactly the one ASCII character c.
  bool is(std::size_t i, char c) const { return i < count() && starts_[i + 1] - starts_[i] == 1 && text_[starts_[i]] == c; }

  bool isLineEnd(std::size_t i) const {
    if (i >= count()) return false;
    std::string_view c = at(i);
    return c == "\n" || c == "\r" || c == "\r\n";
  }

  // Every code point of the character is Unicode white space.
  bool isWhiteSpace(std::size_t i) const {
    std::string_view c = at(i);
    for (std::int32_t p = 0, n = static_cast<std::int32_t>(c.size()); p < n;) {
      UChar32 cp;
      U8_NEXT(c.data(), p, n, cp);
      if (cp < 0 || !u_isUWhiteSpace(cp)) return false;
    }
    return true;
  }

  void appendTo(std::string& out, std::size_t from, std::size_t to) const {
    out.append(text_.data() + starts_[from], starts_[to] - starts_[from]);
  }

 private:
  void cutWithICU() {
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text_.data(), static_cast<int64_t>(text_.size()), &status);
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
      // Without ICU's rules every byte counts as a character of its own.
      if (ut) utext_close(ut);
      for (std::size_t i = 0; i < text_.size(); ++i) starts_.push_back(i);
      return;
    }
    breaks->setText(ut, status);
    for (int32_t at = breaks->first(); at != icu::BreakIterator::DONE; at = breaks->next()) {
      if (static_cast<std::size_t>(at) < text_.size()) starts_.push_back(static_cast<std::size_t>(at));
    }
    breaks.reset();
    utext_close(ut);
  }

  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// The index after the "*/" that closes the block comment opening at `open`;
// the "*" must stand at least two characters after the opening slash.
std::optional<std::size_t> blockCommentEnd(const Characters& c, std::size_t open) {
  for (std::size_t k = open + 2; k + 1 < c.count(); ++k) {
    if (c.is(k, '*') && c.is(k + 1, '/')) return k + 2;
  }
  return std::nullopt;
}

// The index of the line end after `from`, if there is one.
std::optional<std::size_t> lineEnd(const Characters& c, std::size_t from) {
  for (std::size_t k = from; k < c.count(); ++k) {
    if (c.isLineEnd(k)) return k;
  }
  return std::nullopt;
}

// Whether the comma at `comma` is followed, past white space and comments,
// by a closing brace or bracket.
bool isTrailingComma(const Characters& c, std::size_t comma) {
  std::size_t j = comma + 1;
  while (j < c.count()) {
    if (c.isWhiteSpace(j)) {
      ++j;
    } else if (c.is(j, '/') && c.is(j + 1, '/')) {
      auto end = lineEnd(c, j + 2);
      if (!end) return false;
      j = *end;
    } else if (c.is(j, '/') && c.is(j + 1, '*')) {
      auto end = blockCommentEnd(c, j);
      if (!end) return false;
      j = *end;
    } else {
      return c.is(j, '}') || c.is(j, ']');
    }
  }
  return false;
}

}  // namespace

std::string strip(std::string_view text) {
  Characters c(text);
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  std::size_t i = 0;
  while (i < c.count()) {
    if (inString) {
      if (c.is(i, '\\') && i + 1 < c.count()) {
        c.appendTo(out, i, i + 2);
        i += 2;
        continue;
      }
      if (c.is(i, '"')) inString = false;
      c.appendTo(out, i, i + 1);
      ++i;
      continue;
    }
    if (c.is(i, '"')) {
      inString = true;
    } else if (c.is(i, '/') && c.is(i + 1, '/')) {
      auto end = lineEnd(c, i + 2);
      if (!end) break;
      i = *end;  // the line end itself is copied as an ordinary character
      continue;
    } else if (c.is(i, '/') && c.is(i + 1, '*')) {
      auto end = blockCommentEnd(c, i);
      if (!end) break;
      i = *end;
      continue;
    } else if (c.is(i, ',') && isTrailingComma(c, i)) {
      ++i;
      continue;
    }
    c.appendTo(out, i, i + 1);
    ++i;
  }
  return out;
}

}  // namespace vesk::JSONC
