// What kind of file some bytes are, without asking anyone: for now whether
// they look like text. Stateless; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace vesk::FileClassifier {

// How many bytes from the start of a file decide whether it is text.
inline constexpr std::size_t textSample = 8192;

// True for no bytes. Otherwise the first textSample bytes decide: false when
// they hold a NUL byte; true when they are UTF-8, also when they end in the
// first bytes of a character that the sample cut; else false.
bool isLikelyText(std::string_view bytes);

}  // namespace vesk::FileClassifier
