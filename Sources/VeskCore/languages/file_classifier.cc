#include "VeskCore/languages/file_classifier.h"

#include "VeskCore/core/utf8_text.h"

namespace vesk::FileClassifier {

namespace {

// Whether `tail` is the start of a UTF-8 character that needs more bytes than it has.
bool isCutCharacter(std::string_view tail) {
  auto lead = static_cast<unsigned char>(tail[0]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  if (tail.size() >= need) return false;
  for (std::size_t i = 1; i < tail.size(); ++i) {
    auto b = static_cast<unsigned char>(tail[i]);
    if (b < lo || b > hi) return false;
    lo = 0x80;
    hi = 0xBF;
  }
  return true;
}

}  // namespace

bool isLikelyText(std::string_view bytes) {
  std::string_view sample = bytes.substr(0, textSample);
  if (sample.find('\0') != std::string_view::npos) return false;
  if (utf8::isValid(sample)) return true;
  for (std::size_t cut = 1; cut <= 3 && cut <= sample.size(); ++cut) {
    std::string_view tail = sample.substr(sample.size() - cut);
    if (isCutCharacter(tail)) return utf8::isValid(sample.substr(0, sample.size() - cut));
  }
  return false;
}

}  // namespace vesk::FileClassifier
