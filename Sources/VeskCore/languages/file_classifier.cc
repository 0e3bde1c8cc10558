/*
 * Decides how a file is shown by trying the cheapest evidence first: fixed extension sets, then
 * the names the language catalog is certain of, and the file's own bytes last, fetched through
 * head and judged by isLikelyText. Language questions go on to LanguageCatalog, and nothing here
 * keeps state between calls.
 */
#include "VeskCore/languages/file_classifier.h"

#include <array>

#include "VeskCore/core/unicode.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/languages/language_catalog.h"

namespace vesk {

namespace {

// The order must be that of FileKind, because fileKind and rawValue cast between index and enum:
// "image" at index 3 is FileKind::image. A kind added in one place only would shift the words or
// read past the end.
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

// Each of these is in kMedia too, so classify gives media for them. A new sound extension has to
// go into both sets.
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

}  // namespace

bool isLikelyText(std::string_view bytes) {
  std::string_view sample = bytes.substr(0, textSample);
  // NUL is valid UTF-8, so the validity test alone would let it through.
  if (sample.find('\0') != std::string_view::npos) return false;
  if (utf8::isValid(sample)) return true;
  // A character cut off at the end of the sample does not make it binary.
  for (std::size_t cut = 1; cut <= 3 && cut < sample.size(); ++cut) {
    // A UTF-8 character has at most four bytes, so a cut one leaves at most three behind. A sample
    // that ends after two of the three bytes of "€" passes at cut 2.
    if (utf8::isValid(sample.substr(0, sample.size() - cut))) return true;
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
  // This follows the extension tests so that a csv or html file keeps its own kind even if the
  // catalog claims it as text, and precedes head so that a claimed name costs no read.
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
