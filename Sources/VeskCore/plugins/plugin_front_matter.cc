/*
 * Reads the YAML block at the head of a Markdown text into a JSONValue by recursive descent.
 * read() finds the opening and closing lines, hands what lies between to parse(), and decides
 * whether a failure matters. parse() runs a Parser, which cuts the text into lines and moves one
 * cursor, at_, down them: mapping() and sequence() take the keys and items of one column,
 * valueAfter() steps to the next line and goes down into a nested block or a value on the same
 * line. Columns are compared as plain numbers, and a line less indented than the block being read
 * is left in place for the caller. Failures are thrown as Failed from any depth and turned into an
 * error string in parse().
 */
#include "VeskCore/plugins/plugin_front_matter.h"

#include <vector>

namespace vesk::PluginFrontMatter {

namespace {

// How many calls of block() may be open at once: 64 pass, and one more inside them fails the whole
// text.
constexpr int kDeepest = 64;

// True for an empty line too, and a lone carriage return counts as blank, so files with CRLF line
// ends find their blank lines the same way.
bool isBlank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

std::string_view trimmedRight(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Expects a code point of at most 0x10FFFF that isn't a surrogate; it checks neither, and hex()
// refuses both before it calls. Each continuation byte carries six bits, the first byte the rest:
// 0x85 becomes C2 85, since 0x85 >> 6 is 2 and its low six bits are 5, and 0x2028 becomes E2 80
// A8.
void appendUTF8(std::string& out, char32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

// Carries the reason out of however many nested calls are open. Parser never catches it, so after
// a throw its cursor and depth are left as they were and the object must not be used again.
struct Failed {
  std::string why;
};

// One Parser reads one text once. Its lines and the pieces cut from them are views into the text
// given to the constructor, which must outlive the parser; keys and values are copied into strings
// before they go into the result.
class Parser {
 public:
  explicit Parser(std::string_view yaml) {
    std::size_t start = 0;
    // The bound is <= so that an empty text still gives one empty line, and a text ending in a
    // line break gives an empty last line: "a\n" becomes "a" and "". A text without a final break
    // ends the loop because start then becomes size + 1.
    while (start <= yaml.size()) {
      std::size_t end = yaml.find('\n', start);
      if (end == std::string_view::npos) end = yaml.size();
      std::string_view line = yaml.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines_.push_back(line);
      start = end + 1;
    }
  }

  JSONValue document() {
    skip();
    // Nothing but blank lines and comments is an object without keys, not a failure.
    if (at_ == lines_.size()) return JSONValue(JSONValue::Object{});
    const auto [indent, content] = current();
    // The top level has to start at column 0, because mapping(0) below compares the keys with that
    // column.
    if (indent != 0) fail("its first key is indented");
    if (isItem(content)) fail("it's a list, not keys with values");
    JSONValue out = mapping(0);
    skip();
    if (at_ != lines_.size()) fail("a line is indented less than the keys before it");
    return out;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw Failed{"line " + std::to_string(at_ + 2) + " of its front matter: " + why};
  }

  // Leading spaces and what follows; a tab among them is refused.
  std::pair<int, std::string_view> split(std::string_view line) const {
    std::size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    // A tab has no agreed width, so a column measured across one would mean nothing. Only a tab
    // right after the leading spaces is looked for: one further along the line is part of the
    // content.
    if (indent < line.size() && line[indent] == '\t') fail("it's indented with a tab");
    return {static_cast<int>(indent), line.substr(indent)};
  }

  // The line under the cursor as its column and content. When a list item's remainder is waiting
  // in inItem_, that is returned in place of the whole line, so mapping() needn't know it is
  // reading from the middle of one. Without it, at_ must be below lines_.size(); callers run
  // skip() and check for the end first.
  std::pair<int, std::string_view> current() const {
    if (inItem_) return *inItem_;
    return split(lines_[at_]);
  }

  // Steps past the whole line and drops the item's remainder with it. The pair from current() is a
  // copy whose view points into the text, so callers can go on using the content they got before
  // this call.
  void next() {
    ++at_;
    inItem_.reset();
  }

  // Past blank lines and comments.
  void skip() {
    // The rest of an item's line is still unread, so the cursor has to stay on that line; moving
    // it would lose the item's first key.
    if (inItem_) return;
    while (at_ < lines_.size()) {
      const std::string_view line = lines_[at_];
      // Tested before split(), so a line of nothing but tabs is passed over, while a tab in front
      // of a comment is still refused.
      if (isBlank(line)) {
        ++at_;
        continue;
      }
      const auto [indent, content] = split(line);
      if (!content.starts_with('#')) return;
      ++at_;
    }
  }

  static bool isItem(std::string_view content) {
    // The dash needs a blank or the end of the line after it: "- a" and "-" are items, "-a" and
    // "-1" are not.
    return content == "-" || content.starts_with("- ") || content.starts_with("-\t");
  }

  // A comment starts at "#" after a blank; what is before it, trimmed.
  static std::string_view withoutComment(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // A "#" inside a word stays: "a#b" is kept whole, while "a #b" becomes "a".
      if (text[i] == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t')) return trimmedRight(text.substr(0, i));
    }
    return trimmedRight(text);
  }

  static bool isIndicator(char c) { return std::string_view("-?:,[]{}#&*!|>'\"%@`").find(c) != std::string_view::npos; }

  // Only blanks or a comment after a value.
  void ends(std::string_view rest) const {
    rest = trimmedRight(rest);
    const std::size_t text = rest.find_first_not_of(" \t");
    // The "#" must have at least one blank before it, which text > 0 checks: after the closing
    // quote, " # note" passes, "# note" straight against the quote fails, and so does " b".
    // flowList() uses the same check for what follows its closing bracket.
    if (text != std::string_view::npos && !(rest[text] == '#' && text > 0)) fail("something follows a quoted value");
  }

  // A quoted text at the start of `text`; `text` is left after its closing quote.
  std::string quoted(std::string_view& text) const {
    // text must not be empty and must begin with the quote, single or double; it is taken as the
    // kind to look for at the end. Only this line is searched, so a quoted value that goes on
    // below fails.
    const char quote = text.front();
    std::string out;
    std::size_t i = 1;
    for (;; ++i) {
      if (i >= text.size()) fail("a quoted value doesn't end on its line");
      const char c = text[i];
      if (quote == '\'') {
        if (c == '\'') {
          // In single quotes a doubled quote stands for one and nothing else is special,
          // backslashes included: 'it''s' gives it's. The extra step of i passes the second quote
          // so that it isn't taken for the end.
          if (i + 1 < text.size() && text[i + 1] == '\'') {
            out += '\'';
            ++i;
            continue;
          }
          break;
        }
        out += c;
        continue;
      }
      if (c == '"') break;
      if (c != '\\') {
        out += c;
        continue;
      }
      // Steps from the backslash to the letter after it; a backslash as the last character has
      // none.
      if (++i >= text.size()) fail("a quoted value doesn't end on its line");
      const char e = text[i];
      const auto hex = [&](int digits) {
        if (i + static_cast<std::size_t>(digits) >= text.size()) fail("an escape is cut short");
        char32_t point = 0;
        for (int d = 1; d <= digits; ++d) {
          const char h = text[i + static_cast<std::size_t>(d)];
          const int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
          if (v < 0) fail("an escape holds something other than hexadecimal digits");
          point = point * 16 + static_cast<char32_t>(v);
        }
        i += static_cast<std::size_t>(digits);
        if (point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) fail("an escape names no character");
        appendUTF8(out, point);
      };
      switch (e) {
        case '0': out += '\0'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 't': case '\t': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'v': out += '\v'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case 'e': out += '\x1b'; break;
        case ' ': out += ' '; break;
        case '"': out += '"'; break;
        case '/': out += '/'; break;
        case '\\': out += '\\'; break;
        case 'N': appendUTF8(out, 0x85); break;
        case '_': appendUTF8(out, 0xA0); break;
        case 'L': appendUTF8(out, 0x2028); break;
        case 'P': appendUTF8(out, 0x2029); break;
        case 'x': hex(2); break;
        case 'u': hex(4); break;
        case 'U': hex(8); break;
        // An unknown escape fails instead of being copied, since guessing its meaning could give a
        // different key or value from another reader's.
        default: fail("a quoted value holds an escape YAML readers disagree on");
      }
    }
    // i stands on the closing quote, so this leaves text at the character after it, for the caller
    // to look for a colon, a comma or a comment.
    text.remove_prefix(i + 1);
    return out;
  }

  // A key and what follows its colon, or nothing when the line holds no key.
  std::optional<std::pair<std::string, std::string_view>> key(std::string_view content) const {
    std::string name;
    std::string_view rest;
    // A quoted name may hold colons and signs a plain one can't, so the colon is looked for only
    // after the closing quote. A quoted text with no colon after it is no key, which is how
    // sequence() tells the item "a" from the item "a": b. A broken quote still throws here, even
    // when the caller only wanted to know whether there is a key.
    if (content.starts_with('"') || content.starts_with('\'')) {
      std::string_view text = content;
      name = quoted(text);
      const std::size_t colon = text.find_first_not_of(' ');
      if (colon == std::string_view::npos || text[colon] != ':') return std::nullopt;
      rest = text.substr(colon + 1);
    } else {
      std::size_t colon = std::string_view::npos;
      for (std::size_t i = 0; i < content.size(); ++i) {
        // A comment begins here, so a colon further on isn't the key's.
        if (content[i] == '#' && i > 0 && (content[i - 1] == ' ' || content[i - 1] == '\t')) break;
        if (content[i] == ':' && (i + 1 == content.size() || content[i + 1] == ' ' || content[i + 1] == '\t')) {
          colon = i;
          break;
        }
      }
      if (colon == std::string_view::npos) return std::nullopt;
      name = std::string(trimmedRight(content.substr(0, colon)));
      // ": x" gives an empty name and is refused here, as is a list item such as "{a: 1}", whose
      // would-be name begins with a brace.
      if (name.empty() || isIndicator(name.front())) fail("a key begins with a sign YAML gives a meaning to");
      if (name == "<<") fail("it merges keys in from elsewhere");
      rest = content.substr(colon + 1);
    }
    // Matters after a quoted key: "a":b with nothing between colon and value isn't taken as a key.
    // A plain key has passed the same test when its colon was found.
    if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') return std::nullopt;
    const std::size_t start = rest.find_first_not_of(" \t");
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
    return std::pair{std::move(name), rest};
  }

  // Reads the nested block that starts at the cursor, list or mapping by its first line. indent
  // must be that line's own column, as both functions refuse a deeper one.
  JSONValue block(int indent) {
    if (++depth_ > kDeepest) fail("it nests too deep");
    const auto [_, content] = current();
    JSONValue out = isItem(content) ? sequence(indent) : mapping(indent);
    --depth_;
    return out;
  }

  // Takes keys as long as they stand at exactly this column. A line further left ends it without
  // being consumed, so each enclosing mapping() or sequence() gets to judge it: after keys at
  // column 4, a line at column 2 ends this one and is then refused by the mapping at column 0 as
  // indented too much.
  JSONValue mapping(int indent) {
    JSONValue::Object out;
    for (;;) {
      skip();
      if (at_ == lines_.size()) break;
      const auto [at, content] = current();
      if (at < indent) break;
      if (at > indent) fail("a line is indented more than the key before it");
      if (isItem(content)) fail("a list item stands among keys");
      auto found = key(content);
      if (!found) fail("a line isn't a key with a value");
      auto [name, rest] = std::move(*found);
      // Checked before the value is read, so the message comes from the second key's own line.
      // Names are compared after quotes and escapes are undone: a and "a" are the same key.
      if (out.contains(name)) fail("the key " + name + " is given twice");
      JSONValue value = valueAfter(indent, rest);
      out.emplace(std::move(name), std::move(value));
    }
    return JSONValue(std::move(out));
  }

  JSONValue sequence(int indent) {
    JSONValue::Array out;
    for (;;) {
      skip();
      if (at_ == lines_.size()) break;
      const auto [at, content] = current();
      // A line at the list's own column that isn't an item ends the list too. That is needed for a
      // list written at the column of its key, where the next key follows at the same column.
      if (at < indent || (at == indent && !isItem(content))) break;
      if (at > indent) fail("a line is indented more than the list item before it");
      std::string_view rest = content.substr(1);
      const std::size_t start = rest.find_first_not_of(" \t");
      // The column where the item's text begins, counting the dash and the blanks after it. For "-
      // name: x" at indent 2, start is 1 and column is 2 + 1 + 1 = 4, so a line below with four
      // spaces before its key belongs to the same mapping. When nothing follows the dash, the
      // column isn't used.
      const int column = indent + 1 + static_cast<int>(start == std::string_view::npos ? 0 : start);
      rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
      if (rest.empty() || rest.starts_with('#')) {
        out.push_back(valueAfter(indent, {}));
      } else if (isItem(rest)) {
        // For an item such as "- - a"; a list inside a list has to start on a line of its own.
        fail("a list item holds a list on its own line");
      } else if (key(rest)) {
        // "- key: value": a mapping whose keys stand where this one does.
        inItem_ = std::pair{column, rest};
        // The cursor is still on the item's line here. block() sees the remainder through
        // current(), and the next() inside valueAfter() clears it once the first key is read,
        // after which the mapping goes on with whole lines.
        out.push_back(block(column));
      } else {
        out.push_back(valueAfter(indent, rest));
      }
    }
    return JSONValue(std::move(out));
  }

  // The value after a key or a list item's dash at `indent`, `rest` being
  // the text that follows on its line; the line is passed.
  JSONValue valueAfter(int indent, std::string_view rest) {
    // Comes before anything looks at the value, since blockText() and the search for a nested
    // block both start from the line below. rest stays valid, being a view into the text and not
    // into inItem_.
    next();
    if (rest.empty() || rest.starts_with('#')) {
      skip();
      if (at_ == lines_.size()) return JSONValue();
      const auto [at, content] = current();
      // Whatever is deeper is the value, at whatever column its first line has. It must be a list
      // or keys: plain text on a line of its own under a key ends in mapping(), which refuses it
      // as no key with a value.
      if (at > indent) return block(at);
      // YAML lets a list stand at the column of the key it belongs to, as in "tools:" with "- a"
      // under it at column 0.
      if (at == indent && isItem(content)) return sequence(at);
      return JSONValue();
    }
    JSONValue out = scalar(indent, rest);
    // Nothing may run on below it.
    skip();
    // For "a: b" with "  c" below, YAML would join the two into "b c". That form is refused here,
    // while a deeper comment is fine because skip() has passed it. For a block text the cursor is
    // by then below the block, so its own lines don't trip this.
    if (at_ < lines_.size() && current().first > indent) fail("a value runs on over lines");
    return out;
  }

  // rest must not be empty or begin a comment; valueAfter() has dealt with both. The first
  // character alone decides the form, and what no branch claims is plain text.
  JSONValue scalar(int indent, std::string_view rest) {
    const char first = rest.front();
    if (first == '"' || first == '\'') {
      std::string_view text = rest;
      std::string out = quoted(text);
      ends(text);
      return JSONValue(std::move(out));
    }
    if (first == '[') return flowList(rest);
    if (first == '|' || first == '>') return blockText(indent, rest);
    if (first == '{') fail("it writes a mapping in braces");
    if (first == '&' || first == '*') fail("it uses anchors or aliases");
    if (first == '!') fail("it uses a tag");
    // "?" and "-" are signs only when alone or before a space, so "-1" and "-x" are values; "%",
    // "@" and the backtick can't begin a plain value at all.
    if (first == '%' || first == '@' || first == '`' || (first == '?' && (rest.size() == 1 || rest[1] == ' ')) ||
        (first == '-' && (rest.size() == 1 || rest[1] == ' '))) {
      fail("a value begins with a sign YAML gives a meaning to");
    }
    const std::string_view plain = withoutComment(rest);
    // Looked for after the comment is cut off, so "b # see: c" is fine, but "b: c" is refused
    // because readers could take it for a mapping.
    if (plain.find(": ") != std::string_view::npos || plain.ends_with(':') || plain.find(":\t") != std::string_view::npos) {
      fail("a value holds \": \"; quote it");
    }
    // Values keep their text and get no type: true, 42 and null come out as strings.
    return JSONValue(std::string(plain));
  }

  // text begins at the opening bracket. Each turn reads one item and then a comma, which starts
  // another turn, or the closing bracket, which ends the list.
  JSONValue flowList(std::string_view text) {
    JSONValue::Array out;
    text.remove_prefix(1);
    for (;;) {
      const std::size_t start = text.find_first_not_of(" \t");
      if (start == std::string_view::npos) fail("a list in brackets doesn't end on its line");
      text.remove_prefix(start);
      // Accepts "[]" only. After a comma out isn't empty, so in "[a, ]" the bracket is read as an
      // item with no text and refused below.
      if (text.front() == ']' && out.empty()) break;
      if (text.front() == '"' || text.front() == '\'') {
        out.emplace_back(quoted(text));
      } else {
        const std::size_t end = text.find_first_of(",]");
        if (end == std::string_view::npos) fail("a list in brackets doesn't end on its line");
        const std::string_view item = trimmedRight(text.substr(0, end));
        // Tighter than a plain value outside brackets: a nested list, a "#" anywhere, or a first
        // character from isIndicator() fails, so -1 has to be quoted here though it needn't be as
        // a key's value.
        if (item.empty() || isIndicator(item.front()) || item.find_first_of("[]{}#") != std::string_view::npos ||
            item.find(": ") != std::string_view::npos || item.ends_with(':')) {
          fail("a list in brackets holds more than plain or quoted values");
        }
        out.emplace_back(std::string(item));
        // Leaves the comma or bracket that ended the item at the front, just as quoted() leaves
        // what follows its quote, so one check below serves both.
        text.remove_prefix(end);
      }
      const std::size_t after = text.find_first_not_of(" \t");
      if (after == std::string_view::npos) fail("a list in brackets doesn't end on its line");
      text.remove_prefix(after);
      if (text.front() == ',') {
        text.remove_prefix(1);
        continue;
      }
      // Reached after a quoted item with something else behind it, as in ["a" b].
      if (text.front() != ']') fail("a list in brackets holds more than plain or quoted values");
      break;
    }
    text.remove_prefix(1);
    ends(text);
    return JSONValue(std::move(out));
  }

  // A "|" or ">" block: the lines below indented more than its key.
  JSONValue blockText(int indent, std::string_view header) {
    // The cursor is already on the line below the header. Three steps follow: find where the block
    // ends, cut its indentation off, then join the lines as "|" or ">" asks.
    const bool folded = header.front() == '>';
    char chomping = 0;
    std::string_view after = header.substr(1);
    if (!after.empty() && (after.front() == '-' || after.front() == '+')) {
      chomping = after.front();
      after.remove_prefix(1);
    }
    // A digit giving the indentation, as in "|2", is refused here, so the first line with text is
    // what sets it.
    if (!withoutComment(after).empty()) fail("a block's first line holds more than | or > and - or +");
    // Its lines: those below indented more than its key, blank ones between them included.
    int own = -1;
    std::size_t last = at_;  // one past its last line that isn't blank
    std::size_t line = at_;
    // Comment signs mean nothing in here: a line beginning with "#" is text if it is indented
    // enough. Blank lines are passed without being measured, as they may be shorter than the
    // block's indentation.
    for (; line < lines_.size(); ++line) {
      const std::string_view raw = lines_[line];
      if (isBlank(raw)) continue;
      std::size_t spaces = 0;
      while (spaces < raw.size() && raw[spaces] == ' ') ++spaces;
      if (static_cast<int>(spaces) <= indent) break;
      // The first line with text fixes how many columns are cut from all of them. Later ones may
      // be deeper and keep the extra spaces in a "|" block, but a shallower one that is still
      // deeper than the key fails.
      if (own < 0) own = static_cast<int>(spaces);
      if (static_cast<int>(spaces) < own) fail("a block's lines are indented less than its first");
      last = line + 1;
    }
    std::vector<std::string_view> texts;
    // When the block has no text, own is still -1, but last equals at_ then and the loop doesn't
    // run, so -1 is never used as a length.
    for (std::size_t i = at_; i < last; ++i) {
      const std::string_view raw = lines_[i];
      texts.push_back(raw.size() > static_cast<std::size_t>(own) ? raw.substr(static_cast<std::size_t>(own))
                                                                 : std::string_view());
    }
    // Blank lines after it count only for "+", which keeps them.
    std::size_t trailing = 0;
    while (last + trailing < line && isBlank(lines_[last + trailing])) ++trailing;
    // Any blank lines below are left for skip(), which passes over them.
    at_ = last;
    std::string out;
    bool previousText = false;
    for (const std::string_view text : texts) {
      // Only spaces, or nothing, count as blank here: a tab left after the indentation is cut is
      // content, kept in "|" and refused in ">".
      const bool blank = isBlank(text) && text.find_first_not_of(' ') == std::string_view::npos;
      if (!folded) {
        out.append(text);
        out += '\n';
        continue;
      }
      if (!blank && (text.front() == ' ' || text.front() == '\t')) fail("a folded block has lines indented more than its first");
      // In a folded block, lines next to each other are joined with a space and each blank line
      // gives one line break: "a", "b", "", "c" becomes "a b", a break, then "c". Clearing
      // previousText keeps a space from being put after the break.
      if (blank) {
        out += '\n';
        previousText = false;
      } else {
        if (previousText) out += ' ';
        out.append(text);
        previousText = true;
      }
    }
    // The last of texts is never blank, so the folded text has no line break at its end yet; this
    // gives it the one that a "|" block has already got from its loop.
    if (folded && !out.empty()) out += '\n';
    // Chomping: "-" drops the last line breaks, "+" keeps them all, else one is kept.
    if (chomping == '+') {
      out.append(trailing, '\n');
    } else {
      while (!out.empty() && out.back() == '\n') out.pop_back();
      // With lines "a" and "b", "|" ends in a single break after b and "|-" in none. A block
      // without text stays an empty string under both.
      if (chomping == 0 && !out.empty()) out += '\n';
    }
    return JSONValue(std::move(out));
  }

  // Views into the caller's text, without their line ends.
  std::vector<std::string_view> lines_;
  // Index of the line being read; equal to lines_.size() at the end, when current() must not be
  // called.
  std::size_t at_ = 0;
  // The rest of a list item's line, read as a line of its own at its column.
  std::optional<std::pair<int, std::string_view>> inItem_;
  // Open calls of block(). It is lowered only on a normal return, which is enough because a
  // failure ends the whole parse.
  int depth_ = 0;
};

// Whether YAML text could name the key "hooks": it holds the word, or an escape that could spell it.
bool couldNameHooks(std::string_view text) {
  // A backslash counts because a double-quoted key can spell the word without showing it:
  // "\x68ooks" is hooks. The test looks at raw text, so a mention in a value or comment also makes
  // it true, which only means that a failure is reported and not passed over.
  return text.find("hooks") != std::string_view::npos || text.find("allowed-tools") != std::string_view::npos ||
         text.find('\\') != std::string_view::npos;
}

}  // namespace

// Only Failed is caught, so another exception, such as std::bad_alloc, goes on to the caller. The
// parser and its views end with this call, and the result doesn't depend on yaml staying alive.
tl::expected<JSONValue, std::string> parse(std::string_view yaml) {
  try {
    Parser parser(yaml);
    return parser.document();
  } catch (const Failed& failed) {
    return tl::unexpected(failed.why);
  }
}

// GCC 12 optimising takes the moved optional's flag in the value this hands
// back for unset (GCC bug 80635): a false warning, kept off here alone.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Three outcomes have to be kept apart: nothing when no front matter opens, an object when it was
// read or couldn't matter, and an error. The scan goes by lines, first to the opening one and then
// to the closing one, before any YAML is parsed.
tl::expected<std::optional<JSONValue>, std::string> read(std::string_view markdown) {
  // The mark would otherwise stand before the dashes and hide them from the test of the opening
  // line.
  if (markdown.starts_with("\xEF\xBB\xBF")) markdown.remove_prefix(3);
  // The first line that isn't blank opens it.
  std::size_t start = 0;
  std::string_view opening;
  for (;;) {
    if (start >= markdown.size()) return std::nullopt;
    std::size_t end = markdown.find('\n', start);
    if (end == std::string_view::npos) end = markdown.size();
    opening = markdown.substr(start, end - start);
    start = end + 1;
    if (!isBlank(opening)) break;
  }
  // The dashes must stand at the very start of the line; with a space before them, the text has no
  // front matter.
  if (!opening.starts_with("---")) return std::nullopt;
  const std::string_view rest = start < markdown.size() ? markdown.substr(start) : std::string_view();
  // A front matter nobody could find hooks in holds none, however it is written.
  const auto refused = [&](std::string_view text, std::string why) -> tl::expected<std::optional<JSONValue>, std::string> {
    if (!couldNameHooks(text)) return JSONValue(JSONValue::Object{});
    return tl::unexpected(std::move(why));
  };
  // Catches "----" and "--- title" alike. Where such front matter would end is unclear, so the
  // whole text is searched for the words, body included.
  if (trimmedRight(opening) != "---") return refused(markdown, "its first line opens front matter other than with ---");
  std::size_t at = 0;
  for (;;) {
    // A Markdown text that merely begins with a rule gets here as well. With no end to go by,
    // everything after the first line is searched.
    if (at >= rest.size()) return refused(rest, "its front matter has no closing line ---");
    std::size_t end = rest.find('\n', at);
    if (end == std::string_view::npos) end = rest.size();
    // Blanks are trimmed on the right only, so "---" with spaces after it closes the front matter,
    // while an indented one is an ordinary line, for instance inside a block text.
    const std::string_view line = trimmedRight(rest.substr(at, end - at));
    // After "...", one reader goes on to the next "---" and another stops: which is meant can't be told.
    if (line == "..." && couldNameHooks(rest.substr(std::min(end + 1, rest.size())))) {
      return tl::unexpected(std::string("its front matter ends with ..., where YAML readers differ: end it with ---"));
    }
    if (line == "---" || line == "...") break;
    at = end + 1;
  }
  // at is the start of the closing line, so the YAML keeps its last line break and leaves the
  // dashes out. It is empty when the closing line comes straight after the opening one.
  const std::string_view yaml = rest.substr(0, at);
  auto parsed = parse(yaml);
  // Only the YAML is searched now that its bounds are known: a mention of hooks in the Markdown
  // body doesn't turn a malformed front matter into an error.
  if (!parsed) return refused(yaml, parsed.error());
  return std::optional<JSONValue>(std::move(*parsed));
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif

}  // namespace vesk::PluginFrontMatter
