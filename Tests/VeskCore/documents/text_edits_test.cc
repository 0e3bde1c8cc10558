// Replacements made in a long text's own memory, or into a new text where they can't be.
#include "VeskCore/documents/text_edits.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk {
namespace text_edits_test {
namespace {

// Both at and removed count in the text before any edit. Rows are in ascending order and don't
// overlap.
struct Replacement {
  std::size_t at;
  std::size_t removed;
  std::string bytes;
};

// Copies the stretch between the end of one replacement and the start of the next, then the new
// bytes. Out of order, r.at - copied would wrap around. For "abcd" with 1→"BB", 2→"CC" and an
// insertion at 3, the stretches are "a", nothing, nothing and "d", which makes "aBBCC+d".
std::string reference(const std::string& text, const std::vector<Replacement>& replacements) {
  std::string out;
  std::size_t copied = 0;
  for (const Replacement& r : replacements) {
    out += text.substr(copied, r.at - copied);
    out += r.bytes;
    copied = r.at + r.removed;
  }
  out += text.substr(copied);
  return out;
}

struct EditCase {
  const char* name;
  std::string text;
  std::size_t room;  // spare capacity beyond the text
  std::vector<Replacement> replacements;
  std::string expected;
  bool inPlace;
};

TEST(TextEdits, MakesEveryEditInPlaceOnlyWhenNoByteMovesBack) {
  // What decides is the running shift. In "a shrink after a growth" it is +5 and then +1, so the
  // later bytes still move forward. In "a shrink first" it is -4 at once, so a new text is made
  // although there is room.
  const std::vector<EditCase> cases = {
      {"insertions", "<h1>a</h1><h2>b</h2>", 64, {{3, 0, " id=\"a\""}, {13, 0, " id=\"b\""}},
       "<h1 id=\"a\">a</h1><h2 id=\"b\">b</h2>", true},
      {"at both ends", "middle", 64, {{0, 0, "[["}, {6, 0, "]]"}}, "[[middle]]", true},
      {"replacements that grow", "xTOKENyTOKENz", 64, {{1, 5, "<long one>"}, {7, 5, "<two>"}},
       "x<long one>y<two>z", true},
      {"a shrink after a growth", "aaTOKENbbTOKENcc", 64, {{2, 5, "0123456789"}, {9, 5, "."}},
       "aa0123456789bb.cc", true},
      {"a shrink first", "aaTOKENbbTOKENcc", 64, {{2, 5, "."}, {9, 5, "0123456789"}}, "aa.bb0123456789cc", false},
      {"no room", "abc", 0, {{1, 0, "0123456789012345678901234567890123456789"}},
       "a0123456789012345678901234567890123456789bc", false},
      {"side by side", "abcd", 64, {{1, 1, "BB"}, {2, 1, "CC"}, {3, 0, "+"}}, "aBBCC+d", true},
      {"the whole text", "token", 64, {{0, 5, "formula"}}, "formula", true},
  };
  for (const EditCase& c : cases) {
    std::string text = c.text;
    text.reserve(c.text.size() + c.room);
    // Taken after reserve, which may itself move the text. Taken earlier, the pointer would differ
    // even when applyTo worked in place.
    const char* before = text.data();
    TextEdits::List edits;
    for (const Replacement& r : c.replacements) edits.replace(r.at, r.removed, r.bytes);
    edits.applyTo(text);
    EXPECT_EQ(text, c.expected) << c.name;
    EXPECT_EQ(text.data() == before, c.inPlace) << c.name;
  }
}

TEST(TextEdits, RandomEditsGiveWhatACopyGives) {
  // A fixed seed gives the same rounds on each run, so a failing round number can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text(random() % 200, 'x');
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    std::vector<Replacement> replacements;
    std::size_t at = random() % (text.size() + 1);
    while (at <= text.size() && replacements.size() < 12) {
      // Cut off at the end of the text. With at equal to the size this is 0, which leaves an
      // insertion at the end.
      const std::size_t removed = std::min<std::size_t>(random() % 8, text.size() - at);
      replacements.push_back({at, removed, std::string(random() % 12, static_cast<char>('A' + round % 26))});
      // The gap can be 0, so replacements can touch, and two insertions can even share a position.
      at += removed + random() % 20;
    }
    std::string edited = text;
    // Spare room of 0 to 79 bytes lets some rounds fit and forces others into a new text.
    edited.reserve(text.size() + random() % 80);
    TextEdits::List edits;
    edits.reserve(replacements.size(), 64);
    for (const Replacement& r : replacements) {
      // Goes through the form that takes a writer, where the fixed cases above hand over finished
      // bytes.
      edits.replaceWith(r.at, r.removed, [&r](std::string& out) { out += r.bytes; });
    }
    edits.applyTo(edited);
    ASSERT_EQ(edited, reference(text, replacements)) << "round " << round;
  }
}

}  // namespace
}  // namespace text_edits_test
}  // namespace vesk
