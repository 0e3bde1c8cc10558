// The index's text rules: search terms, FTS5 query texts and the spacing of
// scripts written without spaces.
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <set>

#include "VeskCore/conversations/conversation_index.h"
#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/core/utf8_text.h"

namespace vesk {

namespace {

using TextRules::decodeAt;

// Kana, ideographs and Hangul syllables: each is a word of its own.
bool isSpaced(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F) || (c >= 0xAC00 && c <= 0xD7AF);
}

// The spaced class with CJK punctuation and full-width forms: no space is
// wanted between two of these.
bool isJoined(char32_t c) { return isSpaced(c) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF); }

bool isMark(char32_t c) { return c <= 0x02; }

bool isTermCharacter(char32_t c) {
  if (c == '_' || c == '-' || c == '.') return true;
  auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace

bool ConversationIndex::holdsSpaced(std::string_view text) {
  // Every scalar of the class takes three or four bytes, the first 0xE3 or above.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) < 0xE3) continue;
    std::size_t length = 0;
    if (isSpaced(decodeAt(text, i, length))) return true;
  }
  return false;
}

namespace {

const std::set<std::string, std::less<>>& stopWords() {
  static const std::set<std::string, std::less<>> words{
      "a",     "an",    "and",  "are",   "about", "as",    "at",   "be",   "been",  "but",   "by",
      "can",   "could", "did",  "do",    "does",  "for",   "from", "had",  "has",   "have",  "how",
      "i",     "if",    "in",   "into",  "is",    "it",    "its",  "me",   "my",    "of",    "on",
      "or",    "our",   "that", "the",   "their", "them",  "then", "there", "these", "this",  "those",
      "to",    "up",    "us",   "was",   "we",    "were",  "what", "when", "where", "which", "who",
      "why",   "will",  "with", "would", "you",   "your"};
  return words;
}

}  // namespace

std::vector<std::string> ConversationIndex::terms(std::string_view text) {
  std::string lower = unicode::lowercased(text);
  std::vector<std::string> runs;
  std::string run;
  for (std::size_t i = 0; i < lower.size();) {
    std::size_t length = 0;
    char32_t c = decodeAt(lower, i, length);
    if (isTermCharacter(c)) {
      run.append(lower, i, length);
    } else if (!run.empty()) {
      runs.push_back(std::move(run));
      run.clear();
    }
    i += length;
  }
  if (!run.empty()) runs.push_back(std::move(run));

  std::vector<std::string> out;
  for (auto& term : runs) {
    if (stopWords().contains(term)) continue;
    if (utf8::characterCount(term) == 1 && !holdsSpaced(term)) continue;
    if (std::find(out.begin(), out.end(), term) != out.end()) continue;
    out.push_back(std::move(term));
  }
  return out;
}

std::optional<std::string> ConversationIndex::matchExpression(const std::vector<std::string>& terms,
                                                               std::string_view separator) {
  std::string out;
  bool any = false;
  for (const auto& term : terms) {
    std::string phrase = searchable(term);
    std::replace(phrase.begin(), phrase.end(), '"', ' ');
    auto kept = TextRules::trimmed(phrase);
    if (kept.empty()) continue;
    if (any) out.append(separator);
    out += '"';
    out.append(kept);
    out += '"';
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

std::string ConversationIndex::searchable(std::string_view text) {
  if (!holdsSpaced(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    char32_t c = decodeAt(text, i, length);
    if (isSpaced(c)) {
      out += ' ';
      out.append(text, i, length);
      out += ' ';
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

std::string ConversationIndex::readable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool wroteReal = false;
  char32_t lastReal = 0;
  bool inRun = false;
  // The first real character at or after a run's end, found up to lookedTo.
  char32_t next = 0;
  bool hasNext = false;
  std::size_t lookedTo = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    char32_t c = decodeAt(text, i, length);
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
      inRun = true;
      i += length;
      continue;
    }
    if (inRun) {
      inRun = false;
      if (wroteReal) {
        // The space depends on the first real character after the run; a
        // mark with none after it takes no space. One search serves every
        // run up to the character it found.
        if (i > lookedTo) {
          hasNext = false;
          lookedTo = text.size();
          for (std::size_t j = i; j < text.size();) {
            std::size_t n = 0;
            char32_t d = decodeAt(text, j, n);
            if (!isMark(d) && !u_isUWhiteSpace(static_cast<UChar32>(d))) {
              next = d;
              hasNext = true;
              lookedTo = j;
              break;
            }
            j += n;
          }
        }
        if (hasNext && !(isJoined(lastReal) && isJoined(next))) out += ' ';
      }
    }
    out.append(text, i, length);
    if (!isMark(c)) {
      wroteReal = true;
      lastReal = c;
    }
    i += length;
  }
  return out;
}

std::string ConversationIndex::plain(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != markOpen[0] && c != markClose[0]) out += c;
  }
  return out;
}

}  // namespace vesk
