// How the app shows a file: the kind decided by its extension, then by what
// the language table knows, then by its first bytes; and whether some bytes
// look like text. Stateless; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// How a file is shown, in the order the app lists them.
enum class FileKind { markdown, notebook, text, image, svg, pdf, media, html, csv, office, quickLook };

// The kind named by its raw word ("markdown" ... "quickLook"; exact); nothing for any other text.
std::optional<FileKind> fileKind(std::string_view raw);
std::string_view rawValue(FileKind kind);

namespace FileClassifier {

// How many bytes from the start of a file decide whether it is text.
inline constexpr std::size_t textSample = 8192;

// The first bytes of a file, or nothing when it cannot be read.
using Head = std::function<std::optional<std::string>()>;

// The kind of the file at path: by its lower-cased extension, then by the
// language table's certain text names, and only then by `head`, which is
// called at most once. An unreadable or binary head gives quickLook.
FileKind classify(std::string_view path, const Head& head);

// True for no bytes. Otherwise the first textSample bytes decide: false when
// they hold a NUL byte; true when they are UTF-8, or when they are once their
// last one, two or three bytes are dropped (only while a byte is left), so
// that a character cut by the sample or by the caller's read limit does not
// make a file binary; else false.
bool isLikelyText(std::string_view bytes);

// The id of the file's language (by name, extension, then "#!" line), or nothing.
std::optional<std::string> language(std::string_view path, std::optional<std::string_view> firstLine = std::nullopt);

// Whether the extension is one of sound only (mp3, m4a, aac, wav, aiff, aif, flac, ogg, opus).
bool isAudioOnly(std::string_view path);

}  // namespace FileClassifier

}  // namespace vesk
