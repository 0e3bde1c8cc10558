// One entry of a server's file system as the remote program lists it, and the
// reader of its record streams (listings and the watch). Values; a reader is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct RemoteRecord {
  // The raw value is the record's kind character.
  enum class Kind : char {
    folder = 'd',
    file = 'f',
    fileLink = 'l',
    folderLink = 'L',
    brokenLink = '?',
    gone = '-',
  };

  Kind kind = Kind::file;
  std::int64_t modified = 0;  // ms since 1970 of the entry itself; 0 when unknown
  std::int64_t size = -1;     // bytes (a file link's target); -1 when unknown
  std::string path;           // absolute server path, the server's bytes (UTF-8 or not)

  bool isFolder() const { return kind == Kind::folder || kind == Kind::folderLink; }
  // The kind of a record character; nothing for any other character.
  static std::optional<Kind> kindOf(char c);

  bool operator==(const RemoteRecord&) const = default;
};

// Reads the NUL-ended pieces of one output stream: entry records and "!"
// signals. Keeps at most 1 MiB of an unfinished piece.
class RemoteRecordReader {
 public:
  static constexpr std::size_t pendingLimit = 1048576;

  struct Event {
    bool isSignal = false;
    RemoteRecord record;  // when not a signal
    std::string signal;   // the text after "!", when a signal

    bool operator==(const Event&) const = default;
  };

  // Feeds bytes; answers every complete event in order. Malformed pieces are skipped.
  std::vector<Event> read(std::string_view bytes);
  // Feeds bytes, handing each complete event to `each`; the listing's way, without a list.
  template <typename Each>
  void read(std::string_view bytes, Each&& each);
  // One NUL-free piece: a signal, a record, or nothing.
  static std::optional<Event> parse(std::string_view piece);

  const std::string& pending() const { return pending_; }

 private:
  std::string pending_;
};

template <typename Each>
void RemoteRecordReader::read(std::string_view bytes, Each&& each) {
  // The unfinished piece is joined with the first bytes only.
  std::size_t start = 0;
  if (!pending_.empty()) {
    std::size_t nul = bytes.find('\0');
    if (nul == std::string_view::npos) {
      pending_.append(bytes);
      if (pending_.size() > pendingLimit) pending_.clear();
      return;
    }
    pending_.append(bytes.substr(0, nul));
    if (auto event = parse(pending_)) each(std::move(*event));
    pending_.clear();
    start = nul + 1;
  }
  while (start < bytes.size()) {
    std::size_t nul = bytes.find('\0', start);
    if (nul == std::string_view::npos) {
      pending_.assign(bytes.substr(start));
      if (pending_.size() > pendingLimit) pending_.clear();
      return;
    }
    if (auto event = parse(bytes.substr(start, nul - start))) each(std::move(*event));
    start = nul + 1;
  }
}

}  // namespace vesk
