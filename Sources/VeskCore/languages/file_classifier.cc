#include "VeskCore/languages/file_classifier.h"

#include <array>

#include "VeskCore/core/unicode.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/languages/language_catalog.h"

namespace vesk {

namespace {

constexpr std::array<std::string_view, 11> kRawKinds = {"markdown", "notebook", "text",  "image", "svg",      "pdf",
                                                        "media",    "html",     "csv",   "office", "quickLook"};

}  // namespace

std::optional<FileKind> fileKind(std::string_view raw) {
  for (std::size_t i = 0; i < kRawKinds.size(); ++i)
    if (kRawKinds[i] == raw) return static_cast<FileKind>(i);
  return std::nullopt;
}

std::string_view rawValue(FileKind kind) { return kRawKinds[static_cast<std::size_t>(kind)]; }

namespace FileClassifier {

namespace {

template <std::size_t N>
using Set = std::array<std::string_view, N>;

constexpr Set<9> kAudio = {"mp3", "m4a", "aac", "wav", "aiff", "aif", "flac", "ogg", "opus"};
constexpr Set<5> kMarkdown = {"md", "markdown", "mdown", "mkd", "mdx"};
constexpr Set<13> kImages = {"png", "jpg", "jpeg", "gif", "heic", "heif", "webp",
                         "tiff", "tif", "bmp", "ico", "icns", "avif"};
constexpr Set<15> kMedia = {"mp3", "m4a", "aac", "wav", "aiff", "aif", "flac", "ogg",
                        "opus", "mp4", "m4v", "mov", "webm", "avi", "mkv"};
constexpr Set<17> kOffice = {"pptx", "ppt", "docx", "doc",  "xlsx", "xls",  "key",   "pages",     "numbers",
                         "rtf",  "rtfd", "ttf", "otf", "ttc",  "woff", "woff2", "webarchive"};

template <std::size_t N>
bool among(std::string_view word, const Set<N>& set) {
  for (std::string_view member : set)
    if (member == word) return true;
  return false;
}

std::string lowerExtension(std::string_view path) {
  return unicode::lowercased(LanguageCatalog::pathExtension(LanguageCatalog::lastPathComponent(path)));
}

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

FileKind classify(std::string_view path, const Head& head) {
  const std::string ext = lowerExtension(path);
  if (among(ext, kMarkdown)) return FileKind::markdown;
  if (ext == "svg") return FileKind::svg;
  if (among(ext, kImages)) return FileKind::image;
  if (ext == "pdf") return FileKind::pdf;
  if (among(ext, kMedia)) return FileKind::media;
  if (ext == "html" || ext == "htm" || ext == "xhtml") return FileKind::html;
  if (ext == "ipynb") return FileKind::notebook;
  if (ext == "csv" || ext == "tsv") return FileKind::csv;
  if (among(ext, kOffice)) return FileKind::office;
  if (LanguageCatalog::isCertainlyText(unicode::lowercased(LanguageCatalog::lastPathComponent(path))))
    return FileKind::text;
  std::optional<std::string> bytes = head ? head() : std::nullopt;
  return bytes && isLikelyText(*bytes) ? FileKind::text : FileKind::quickLook;
}

std::optional<std::string> language(std::string_view path, std::optional<std::string_view> firstLine) {
  auto found = LanguageCatalog::languageForPath(path, firstLine);
  if (!found) return std::nullopt;
  return found->id;
}

bool isAudioOnly(std::string_view path) { return among(lowerExtension(path), kAudio); }

}  // namespace FileClassifier

}  // namespace vesk
