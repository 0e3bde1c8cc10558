/*
 * Cuts a stream that arrives in arbitrary pieces into whole frames, keeping the unfinished rest in
 * pending_ for the next call. Each pass looks for a line feed, splits the header before it into
 * three fields and takes the body by its length. pending_ and searched_ belong together and change
 * only under lock_.
 */
#include "VeskCore/remote/relay_frames.h"

#include <optional>

#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/utf8_text.h"

namespace vesk {

namespace {

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    std::size_t space = line.find(' ');
    std::string_view piece = line.substr(0, space);
    if (!piece.empty()) out.push_back(piece);
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return out;
}

}  // namespace

std::vector<RelayFrames::Frame> RelayFrames::read(std::string_view bytes) {
  std::lock_guard guard(lock_);
  pending_.append(bytes);
  std::vector<Frame> frames;
  std::size_t at = 0;  // consumed so far; erased once at the end
  while (true) {
    std::size_t newline = pending_.find('\n', std::max(at, searched_));
    if (newline == std::string::npos) {
      searched_ = pending_.size();
      break;
    }
    const std::string header = utf8::repaired(std::string_view(pending_).substr(at, newline - at));
    auto pieces = fields(header);
    std::optional<std::int64_t> id, length;
    if (pieces.size() == 3) {
      id = TextRules::wholeNumber(pieces[1]);
      length = TextRules::wholeNumber(pieces[2]);
    }
    if (!id || !length || *length < 0 || static_cast<std::uint64_t>(*length) > maxBody) {
      at = newline + 1;  // a bad header costs its own line only
      continue;
    }
    const std::size_t size = static_cast<std::size_t>(*length);
    // With "D 7 5", a line feed and "ab" pending, two of five body bytes are there: the header
    // stays in pending_ and is parsed again on the next call.
    if (pending_.size() - (newline + 1) < size) {
      searched_ = 0;  // the header is looked at again when more comes
      break;
    }
    frames.push_back(Frame{pieces[0].front(), *id, pending_.substr(newline + 1, size)});
    at = newline + 1 + size;
    searched_ = 0;
  }
  if (at > 0) {
    pending_.erase(0, at);
    // searched_ counts from the start of pending_, so it moves back by what was erased.
    searched_ = searched_ >= at ? searched_ - at : 0;
  }
  if (pending_.size() > maxPending) {
    pending_.clear();
    searched_ = 0;
  }
  return frames;
}

}  // namespace vesk
