#include "VeskCore/git/word_diff.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "VeskCore/core/bit_count.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/core/user_characters.h"
#include "VeskCore/core/utf8_text.h"

namespace vesk {

namespace {

enum class Class { word, space, other };

// 16 bytes; offsets fit 32 bits, as a line has tokens only up to longestLine units.
struct Token {
  std::uint32_t id = 0;
  std::int32_t start = 0;   // UTF-16 units
  std::int32_t length = 0;  // UTF-16 units
  bool isSpace = false;
};

// UTF-16 units of valid UTF-8: one per character start, two for four-byte characters.
std::int64_t utf16Length(std::string_view s) {
  std::int64_t units = 0;
  for (unsigned char b : s) {
    if ((b & 0xC0) != 0x80) ++units;
    if (b >= 0xF0) ++units;
  }
  return units;
}

Class classOfASCII(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') return Class::word;
  if (c == ' ' || (c >= '\t' && c <= '\r')) return Class::space;
  return Class::other;
}

// A character is classed by its first code point: letters and numbers make
// words, white space makes space.
Class classOf(std::string_view character) {
  const auto first = static_cast<unsigned char>(character[0]);
  if (first < 0x80) return classOfASCII(first);
  UChar32 c = 0;
  std::int32_t at = 0;
  U8_NEXT(character.data(), at, static_cast<std::int32_t>(character.size()), c);
  if (c < 0) return Class::other;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
    return Class::word;
  }
  return u_isUWhiteSpace(c) ? Class::space : Class::other;
}

// One numbering of token texts for both lines; canonically equal texts
// share an id. An open-addressed table of small slots reused from call to
// call (a slot counts only in the round that filled it), each naming an
// entry of the texts numbered so far, so the many short lines of a large
// diff cost no allocation each and a long line touches little memory.
class TokenIds {
 public:
  // Starts a new numbering for at most `most` texts.
  void reset(std::size_t most) {
    ++round_;
    entries_.clear();
    normalized_.clear();
    std::size_t capacity = 16;
    while (capacity < 2 * most) capacity *= 2;
    if (capacity > slots_.size() || round_ == 0) {
      slots_.assign(capacity, Slot{});
      round_ = 1;
    }
    mask_ = slots_.size() - 1;
  }

  std::uint32_t of(std::string_view text) {
    if (!unicode::isASCII(text)) {
      normalized_.push_back(unicode::nfc(text));
      text = normalized_.back();
    }
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.round != round_) {
        const auto id = static_cast<std::uint32_t>(entries_.size());
        slot = Slot{id, round_};
        entries_.push_back({text, hash});
        return id;
      }
      const Entry& entry = entries_[slot.id];
      if (entry.hash == hash && entry.text == text) return slot.id;
    }
  }
  std::size_t count() const { return entries_.size(); }

 private:
  struct Slot {
    std::uint32_t id = 0;
    std::uint32_t round = 0;
  };
  struct Entry {
    std::string_view text;
    std::uint64_t hash = 0;
  };
  std::vector<Slot> slots_;
  std::vector<Entry> entries_;  // by id
  std::size_t mask_ = 0;
  std::uint32_t round_ = 0;
  std::deque<std::string> normalized_;  // texts that are not ASCII, in NFC
};

// What one thread reuses from one line pair to the next.
struct Scratch {
  std::vector<std::uint64_t> tableRows;  // at most some 25 KB
  TokenIds ids;
  std::vector<Token> oldTokens;
  std::vector<Token> newTokens;
  std::vector<bool> inNew;
  std::vector<bool> keptOld;
  std::vector<bool> keptNew;
  std::vector<std::size_t> starts;
};

// The tokens of a line: runs of word characters, runs of white space, and
// every other character alone.
void tokenize(std::string_view text, TokenIds& ids, std::vector<std::size_t>& starts, std::vector<Token>& out) {
  out.clear();
  // A token holds at least one byte and one unit, and the line is no longer than longestLine units.
  out.reserve(std::min(text.size(), static_cast<std::size_t>(WordDiff::longestLine)));
  if (unicode::isASCII(text)) {
    // Every byte is a character of its own (a carriage return and line feed
    // make one, but both are space and fall in one run anyway).
    std::size_t i = 0;
    while (i < text.size()) {
      const Class kind = classOfASCII(static_cast<unsigned char>(text[i]));
      std::size_t j = i + 1;
      if (kind != Class::other) {
        while (j < text.size() && classOfASCII(static_cast<unsigned char>(text[j])) == kind) ++j;
      }
      out.push_back({ids.of(text.substr(i, j - i)), static_cast<std::int32_t>(i), static_cast<std::int32_t>(j - i),
                     kind == Class::space});
      i = j;
    }
    return;
  }
  const UserCharacters characters(text);
  const std::size_t count = characters.count();
  starts.resize(count + 1);
  for (std::size_t i = 0; i <= count; ++i) starts[i] = characters.start(i);
  std::int32_t offset = 0;
  std::size_t i = 0;
  while (i < count) {
    const Class kind = classOf(text.substr(starts[i], starts[i + 1] - starts[i]));
    std::size_t j = i + 1;
    if (kind != Class::other) {
      while (j < count && classOf(text.substr(starts[j], starts[j + 1] - starts[j])) == kind) ++j;
    }
    const std::string_view piece = text.substr(starts[i], starts[j] - starts[i]);
    const auto length = static_cast<std::int32_t>(utf16Length(piece));
    out.push_back({ids.of(piece), offset, length, kind == Class::space});
    offset += length;
    i = j;
  }
}

// The table of longest common subsequences of the suffixes of two id lists,
// L(x, y) for old ids from x on and new ids from y on. Both lists are read
// backwards, so L(x, y) is the count P(m - x, n - y) for prefixes of the
// reversed lists, and row i of P is one bit vector over the columns: a bit is
// 0 where the count rises by one (Crochemore and others' bit-parallel form:
// V' = (V + (V & M)) | (V & ~M), M the columns holding the row's id), so
// P(i, j) is j less the one bits among the row's first j columns.
// Only every band-th row is kept, and the band of rows the walk is in is
// computed again from its first row when the walk enters it, up to the
// column the walk stands at (a word's count depends only on the words before
// it): the walk goes down the rows and left once, so about half the table is
// computed twice, and the table is a few dozen rows in place of thousands
// (no fresh pages to map for a long line).
class SuffixTable {
 public:
  static constexpr std::size_t band = 64;

  // `rows` is the thread's storage for the rows kept.
  SuffixTable(const std::vector<std::uint32_t>& oldIds, const std::vector<std::uint32_t>& newIds,
              std::size_t idCount, std::vector<std::uint64_t>& rows)
      : oldIds_(oldIds), m_(oldIds.size()), words_((newIds.size() + 63) / 64), maskOf_(idCount, -1), rows_(rows) {
    const std::size_t n = newIds.size();
    // One column mask per id the new list holds.
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t id = newIds[n - 1 - j];
      if (maskOf_[id] < 0) {
        maskOf_[id] = static_cast<std::int32_t>(masks_.size() / words_);
        masks_.resize(masks_.size() + words_, 0);
      }
      masks_[static_cast<std::size_t>(maskOf_[id]) * words_ + j / 64] |= std::uint64_t{1} << (j % 64);
    }
    // The first row of every band, then the band + 1 rows of the current one.
    const std::size_t bands = m_ / band + 1;
    rows_.resize((bands + band + 1) * words_);
    window_ = rows_.data() + bands * words_;
    std::fill(first(0), first(0) + words_, ~std::uint64_t{0});
    for (std::size_t c = 0; c < bands; ++c) {
      fill(c, words_);
      if (c + 1 < bands) std::copy(window_ + band * words_, window_ + (band + 1) * words_, first(c + 1));
    }
  }

  // The one bits among the first j columns of row i.
  std::int64_t ones(std::size_t i, std::size_t j) {
    const std::uint64_t* row = this->row(i, (j + 63) / 64);
    std::int64_t count = 0;
    std::size_t w = 0;
    for (; (w + 1) * 64 <= j; ++w) count += bitCount(row[w]);
    if (j % 64 != 0) count += bitCount(row[w] & ((std::uint64_t{1} << (j % 64)) - 1));
    return count;
  }

  // Column j of row i (0 where the count rises).
  std::int64_t bit(std::size_t i, std::size_t j) {
    return static_cast<std::int64_t>((row(i, j / 64 + 1)[j / 64] >> (j % 64)) & 1);
  }

 private:
  std::uint64_t* first(std::size_t c) { return rows_.data() + c * words_; }

  // The first `words` words of rows c * band to (c + 1) * band (or the last)
  // into the window, from the band's first row.
  void fill(std::size_t c, std::size_t words) {
    std::copy(first(c), first(c) + words, window_);
    const std::size_t last = std::min(m_, (c + 1) * band);
    for (std::size_t i = c * band + 1; i <= last; ++i) {
      const std::uint64_t* before = window_ + (i - 1 - c * band) * words_;
      std::uint64_t* row = window_ + (i - c * band) * words_;
      const std::int32_t mask = maskOf_[oldIds_[m_ - i]];
      if (mask < 0) {
        std::copy(before, before + words, row);
        continue;
      }
      const std::uint64_t* match = &masks_[static_cast<std::size_t>(mask) * words_];
      std::uint64_t carry = 0;
      for (std::size_t w = 0; w < words; ++w) {
        const std::uint64_t v = before[w];
        const std::uint64_t u = v & match[w];
        const std::uint64_t sum = v + u;
        const std::uint64_t total = sum + carry;
        carry = static_cast<std::uint64_t>(sum < v) | static_cast<std::uint64_t>(total < sum);
        row[w] = total | (v & ~match[w]);
      }
    }
    windowBand_ = c;
  }

  // Row i, of which the first `words` words are read, its band computed when
  // the window does not hold it (the walk asks for rows i and i - 1 with i
  // falling and no column past the one it stands at, so a band is entered once).
  const std::uint64_t* row(std::size_t i, std::size_t words) {
    const std::size_t from = windowBand_ * band;
    if (i < from || i > from + band) fill(i == 0 ? 0 : (i - 1) / band, words);
    return window_ + (i - windowBand_ * band) * words_;
  }

  const std::vector<std::uint32_t>& oldIds_;
  std::size_t m_;
  std::size_t words_;
  std::vector<std::int32_t> maskOf_;
  std::vector<std::uint64_t> masks_;
  std::vector<std::uint64_t>& rows_;
  std::uint64_t* window_ = nullptr;
  std::size_t windowBand_ = 0;
};

// Marks the tokens of a longest common subsequence of the two id lists: the
// common prefix, then a table over what is left between it and the common
// suffix (walked with ties advancing the old side), then the suffix.
// `idCount` bounds the ids.
void markCommon(const std::vector<Token>& a, const std::vector<Token>& b, std::size_t idCount,
                std::vector<std::uint64_t>& tableRows, std::vector<bool>& keptA, std::vector<bool>& keptB) {
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix].id == b[prefix].id) {
    keptA[prefix] = keptB[prefix] = true;
    ++prefix;
  }
  std::size_t suffix = 0;
  const std::size_t most = std::min(a.size(), b.size()) - prefix;
  while (suffix < most && a[a.size() - 1 - suffix].id == b[b.size() - 1 - suffix].id) {
    keptA[a.size() - 1 - suffix] = keptB[b.size() - 1 - suffix] = true;
    ++suffix;
  }
  const std::size_t m = a.size() - prefix - suffix;
  const std::size_t n = b.size() - prefix - suffix;
  if (m == 0 || n == 0) return;

  std::vector<std::uint32_t> oldIds(m);
  std::vector<std::uint32_t> newIds(n);
  for (std::size_t x = 0; x < m; ++x) oldIds[x] = a[prefix + x].id;
  for (std::size_t y = 0; y < n; ++y) newIds[y] = b[prefix + y].id;

  // L(x, y), the longest common subsequence of old from x on and new from y
  // on, kept one bit per cell: reversed, row i holds for each column j
  // whether the count rises there, and a row follows from the one before in
  // a few word operations (the bit-parallel form of the same table).
  // The walk stands at row i = m - x and column j = n - y and carries the
  // one bits among the first j columns of rows i and i - 1, so a step costs
  // a bit or two, and only a step to the next row counts a row afresh.
  SuffixTable table(oldIds, newIds, idCount, tableRows);
  std::size_t i = m;
  std::size_t j = n;
  std::int64_t here = table.ones(i, j);
  std::int64_t below = table.ones(i - 1, j);
  while (i > 0 && j > 0) {
    const std::size_t x = m - i;
    const std::size_t y = n - j;
    if (oldIds[x] == newIds[y]) {
      keptA[prefix + x] = keptB[prefix + y] = true;
      here = below - table.bit(i - 1, j - 1);
      --i;
      --j;
      if (i > 0 && j > 0) below = table.ones(i - 1, j);
    } else if (static_cast<std::int64_t>(j) - below <
               static_cast<std::int64_t>(j) - 1 - (here - table.bit(i, j - 1))) {
      // L(x + 1, y) < L(x, y + 1): the new side advances.
      here -= table.bit(i, j - 1);
      below -= table.bit(i - 1, j - 1);
      --j;
    } else {
      here = below;
      --i;
      if (i > 0) below = table.ones(i - 1, j);
    }
  }
}

// Runs of tokens that are not kept; one kept white-space token between two such tokens joins them.
std::vector<TextRange> changedRuns(const std::vector<Token>& side, const std::vector<bool>& kept) {
  std::vector<TextRange> out;
  std::size_t i = 0;
  while (i < side.size()) {
    if (kept[i]) {
      ++i;
      continue;
    }
    std::size_t last = i;
    std::size_t j = i + 1;
    while (true) {
      if (j < side.size() && !kept[j]) {
        last = j++;
      } else if (j + 1 < side.size() && side[j].isSpace && !kept[j + 1]) {
        last = j + 1;
        j += 2;
      } else {
        break;
      }
    }
    out.push_back(TextRange::between(side[i].start, side[last].start + side[last].length));
    i = j;
  }
  return out;
}

std::int64_t textLength(const std::vector<Token>& side) {
  std::int64_t sum = 0;
  for (const Token& t : side) {
    if (!t.isSpace) sum += t.length;
  }
  return sum;
}

bool rewritten(std::int64_t kept, std::int64_t total) {
  return total >= 1 && static_cast<double>(kept) / static_cast<double>(total) < 0.3;
}

}  // namespace

WordDiff::Ranges WordDiff::ranges(std::string_view oldLine, std::string_view newLine) {
  std::string oldRepaired;
  std::string newRepaired;
  if (!utf8::isValid(oldLine)) oldLine = oldRepaired = utf8::repaired(oldLine);
  if (!utf8::isValid(newLine)) newLine = newRepaired = utf8::repaired(newLine);
  const std::int64_t oldUnits = utf16Length(oldLine);
  const std::int64_t newUnits = utf16Length(newLine);
  if (oldUnits > longestLine || newUnits > longestLine) return {};
  if (unicode::canonicallyEqual(oldLine, newLine)) return {};

  thread_local Scratch scratch;
  scratch.ids.reset(static_cast<std::size_t>(oldUnits + newUnits));  // a token holds at least one unit
  std::vector<Token>& a = scratch.oldTokens;
  std::vector<Token>& b = scratch.newTokens;
  tokenize(oldLine, scratch.ids, scratch.starts, a);
  tokenize(newLine, scratch.ids, scratch.starts, b);
  if (a.empty() || b.empty()) return {};

  // Kept text can be no more than the old text whose pieces the new line has
  // at all: when even that is too little, the table is not needed.
  const std::int64_t total = std::max(textLength(a), textLength(b));
  scratch.inNew.assign(scratch.ids.count(), false);
  for (const Token& t : b) scratch.inNew[t.id] = true;
  std::int64_t most = 0;
  for (const Token& t : a) {
    if (!t.isSpace && scratch.inNew[t.id]) most += t.length;
  }
  if (rewritten(most, total)) return {};

  std::vector<bool>& keptA = scratch.keptOld;
  std::vector<bool>& keptB = scratch.keptNew;
  keptA.assign(a.size(), false);
  keptB.assign(b.size(), false);
  markCommon(a, b, scratch.ids.count(), scratch.tableRows, keptA, keptB);
  std::int64_t kept = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (keptA[i] && !a[i].isSpace) kept += a[i].length;
  }
  if (rewritten(kept, total)) return {};
  return {changedRuns(a, keptA), changedRuns(b, keptB)};
}

}  // namespace vesk
