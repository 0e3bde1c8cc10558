#include "VeskCore/language_servers/symbol_matches.h"

#include <string.h>

#include <algorithm>
#include <array>

namespace vesk::SymbolMatches {

namespace {

// How often each byte turns up in source text, roughly, per thousand bytes;
// the rarest byte of a symbol is the one looked for first.
constexpr std::array<float, 256> makeFrequencies() {
  std::array<float, 256> f{};
  for (auto& x : f) x = 0.5f;
  struct Row {
    char byte;
    float often;
  };
  constexpr Row rows[] = {
      {' ', 150}, {'e', 60}, {'t', 50}, {'\n', 35}, {'r', 35}, {'i', 35}, {'n', 35}, {'s', 32}, {'a', 30}, {'o', 30},
      {'_', 25},  {'c', 22}, {'l', 20}, {'d', 18},  {'u', 16}, {'p', 14}, {'m', 13}, {'(', 12}, {')', 12}, {'f', 11},
      {',', 10},  {';', 10}, {'*', 9},  {'h', 9},   {'E', 8},  {'T', 8},  {'g', 7},  {'b', 7},  {'S', 7},  {'R', 6},
      {'I', 6},   {'N', 6},  {'A', 6},  {'C', 6},   {'.', 6},  {'0', 6},  {'=', 5},  {'y', 5},  {'x', 5},  {'v', 5},
      {'L', 5},   {'D', 5},  {'O', 5},  {'1', 5},   {'\t', 5}, {'P', 4},  {'M', 4},  {'/', 4},  {'k', 3},  {'w', 3},
      {'F', 3},   {'#', 3},  {'U', 3},  {'-', 3},   {'2', 3},  {'G', 2},  {'B', 2},  {'{', 2},  {'}', 2},  {'>', 2},
      {'<', 2},   {'[', 2},  {']', 2},  {'"', 2},   {'H', 2},  {'V', 2},  {'X', 2},  {':', 2},  {'3', 2},  {'4', 2},
      {'Y', 1},   {'W', 1},  {'K', 1},  {'&', 1},   {'5', 1},  {'6', 1},  {'7', 1},  {'8', 1},  {'9', 1},  {'z', 1},
      {'q', 1},   {'j', 1},
  };
  for (const Row& row : rows) f[static_cast<unsigned char>(row.byte)] = row.often;
  return f;
}

constexpr std::array<float, 256> kFrequency = makeFrequencies();

inline bool isLower(char c) { return c >= 'a' && c <= 'z'; }
inline char upper(char c) { return isLower(c) ? static_cast<char>(c - 32) : c; }
inline char folded(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline float frequency(char c) { return kFrequency[static_cast<unsigned char>(c)]; }

// The index of the symbol's byte that is cheapest to look for: the rarest,
// where a letter that may come in either case costs both and a second pass.
std::size_t rareIndex(std::string_view symbol, bool eitherCase) {
  std::size_t best = 0;
  float bestCost = 0;
  for (std::size_t i = 0; i < symbol.size(); ++i) {
    char c = symbol[i];
    float cost = eitherCase && isLower(c) ? frequency(c) + frequency(upper(c)) + 2 : frequency(c);
    if (i == 0 || cost < bestCost) {
      best = i;
      bestCost = cost;
    }
  }
  return best;
}

// Positions of one byte, or of either of two bytes, in increasing order.
class ByteFinder {
 public:
  ByteFinder(std::string_view bytes, char a, char b) : bytes_(bytes), a_(a), b_(b), two_(a != b) {}

  std::size_t next(std::size_t from) {
    std::size_t at = find(a_, from, nextA_);
    if (two_) at = std::min(at, find(b_, from, nextB_));
    return at;
  }

 private:
  // The next position of c at or after from, reusing the last answer when it still holds.
  std::size_t find(char c, std::size_t from, std::size_t& cached) {
    if (cached != kUnset && (cached == std::string_view::npos || cached >= from)) return cached;
    if (from >= bytes_.size()) return cached = std::string_view::npos;
    const void* hit = ::memchr(bytes_.data() + from, c, bytes_.size() - from);
    cached = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - bytes_.data()) : std::string_view::npos;
    return cached;
  }

  static constexpr std::size_t kUnset = std::string_view::npos - 1;
  std::string_view bytes_;
  char a_, b_;
  bool two_;
  std::size_t nextA_ = kUnset, nextB_ = kUnset;
};

bool equalAt(std::string_view bytes, std::size_t start, std::string_view symbol, bool eitherCase) {
  if (!eitherCase) return ::memcmp(bytes.data() + start, symbol.data(), symbol.size()) == 0;
  for (std::size_t k = 0; k < symbol.size(); ++k)
    if (folded(bytes[start + k]) != symbol[k]) return false;
  return true;
}

// The first exact occurrence at or after from, or npos.
std::size_t findExact(std::string_view bytes, std::string_view symbol, std::size_t from, std::size_t rare) {
  ByteFinder finder(bytes, symbol[rare], symbol[rare]);
  for (std::size_t p = finder.next(from + rare); p != std::string_view::npos; p = finder.next(p + 1)) {
    std::size_t start = p - rare;
    if (start + symbol.size() > bytes.size()) return std::string_view::npos;
    if (::memcmp(bytes.data() + start, symbol.data(), symbol.size()) == 0) return start;
  }
  return std::string_view::npos;
}

// The line breaks in [from, to), and the last of them (or null).
std::size_t countLines(const char* from, const char* to, const char** lastBreak) {
  if (from >= to) return 0;
  const void* last = ::memrchr(from, '\n', static_cast<std::size_t>(to - from));
  if (last == nullptr) return 0;
  *lastBreak = static_cast<const char*>(last);
  return static_cast<std::size_t>(std::count(from, *lastBreak + 1, '\n'));
}

bool isASCII(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The content search's own answer, kept to the matches whose excerpt holds the symbol.
std::vector<ContentMatch> filtered(std::string_view bytes, std::string_view path, std::string_view symbol,
                                   std::int64_t limit) {
  std::vector<ContentMatch> all = ContentSearch::matches(bytes, path, symbol, limit);
  std::erase_if(all, [&](const ContentMatch& m) { return m.text.find(symbol) == std::string::npos; });
  return all;
}

}  // namespace

bool holds(std::string_view bytes, std::string_view symbol) {
  if (symbol.empty() || bytes.size() < symbol.size()) return false;
  return findExact(bytes, symbol, 0, rareIndex(symbol, false)) != std::string_view::npos;
}

std::vector<ContentMatch> exactLines(std::string_view bytes, std::string_view path, std::string_view symbol,
                                     std::int64_t limit) {
  std::vector<ContentMatch> found;
  const std::size_t m = symbol.size();
  const std::size_t n = bytes.size();
  if (m == 0 || n < m) return found;
  if (::memchr(bytes.data(), 0, std::min<std::size_t>(n, 8192)) != nullptr) return found;
  // Letters beyond ASCII fold by Unicode rules, and a symbol across lines
  // counts its lines differently: the content search decides those itself.
  if (!isASCII(symbol) || symbol.find('\n') != std::string_view::npos) return filtered(bytes, path, symbol, limit);

  bool eitherCase = true;
  for (char c : symbol) eitherCase = eitherCase && !(c >= 'A' && c <= 'Z');
  const std::size_t rare = rareIndex(symbol, eitherCase);
  const std::size_t exactRare = rareIndex(symbol, false);
  ByteFinder finder(bytes, symbol[rare], eitherCase ? upper(symbol[rare]) : symbol[rare]);

  std::int64_t line = 1;
  std::size_t lineStart = 0;
  std::size_t counted = 0;   // newlines before this position are counted in line
  std::size_t earliest = 0;  // no hit starts before: one hit a line
  std::int64_t produced = 0;
  for (std::size_t p = finder.next(rare); p != std::string_view::npos;
       p = finder.next(std::max(p + 1, earliest + rare))) {
    const std::size_t start = p - rare;
    if (start < earliest) continue;
    if (start + m > n) break;
    if (!equalAt(bytes, start, symbol, eitherCase)) continue;

    const char* lastBreak = nullptr;
    line += static_cast<std::int64_t>(countLines(bytes.data() + counted, bytes.data() + start, &lastBreak));
    if (lastBreak != nullptr) lineStart = static_cast<std::size_t>(lastBreak - bytes.data()) + 1;
    const void* nl = ::memchr(bytes.data() + start, '\n', n - start);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data()) : n;
    std::string_view text = bytes.substr(lineStart, end - lineStart);

    if (!eitherCase || findExact(text, symbol, 0, exactRare) != std::string_view::npos) {
      // The content search reads a line alone as it reads it within the file,
      // unless the line holds a NUL byte.
      if (::memchr(text.data(), 0, text.size()) != nullptr) return filtered(bytes, path, symbol, limit);
      std::vector<ContentMatch> one = ContentSearch::matches(text, path, symbol, 1);
      if (!one.empty() && one.front().text.find(symbol) != std::string::npos) {
        one.front().line = line;
        found.push_back(std::move(one.front()));
      }
    }
    if (++produced >= limit) break;
    if (end == n) break;
    line += 1;
    lineStart = end + 1;
    counted = end + 1;
    earliest = end + 1;
  }
  return found;
}

}  // namespace vesk::SymbolMatches
