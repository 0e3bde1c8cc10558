// Text from someone else's commits and files that a person reads on a
// terminal (commit messages, change sentences, names): every character that
// could hide, reorder or fake what is shown is written as a visible mark.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vesk::ShownText {

// Whether the character can hide or change what is shown: C0 controls, DEL
// and C1 controls; the line and paragraph separators U+2028 and U+2029;
// bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069); zero-width and other invisible characters (U+00AD, U+034F, U+115F,
// U+1160, U+17B4, U+17B5, U+180B to U+180F, U+200B to U+200D, U+2060 to
// U+2064, U+206A to U+206F, U+3164, U+FEFF, U+FFA0, U+FFF9 to U+FFFB); tag
// characters (U+E0000 to U+E007F) and the variation selectors U+E0100 to U+E01EF.
bool isHiding(char32_t c);

// The text with each such character written as "<U+202E>" and each byte that
// isn't UTF-8 as "<0xFF>"; line feeds (and tabs) are kept when `lines` is true.
std::string visible(std::string_view text, bool lines);

}  // namespace vesk::ShownText
