/*
 * Packs a script into one command line and later cuts what login files printed off the front of
 * its output. The two halves meet in the marker: a script wrapped as marked prints it first, and
 * the reader holds bytes back until it has gone by, then passes everything through. A reader
 * serves a single stream, because its found flag is never cleared, and bytes still held when the
 * stream ends come out through finish.
 */
#include "VeskCore/remote/remote_shell.h"

#include <cstdint>

#include "VeskCore/core/shell_quote.h"

namespace vesk {

namespace {

// Standard Base64 with padding and no line breaks.
std::string base64(std::string_view bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                      static_cast<std::uint8_t>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(digits[(n >> shift) & 63]);
  }
  // One or two bytes left over give two or three digits and padding: "a" becomes "YQ==" and "ab"
  // becomes "YWI=".
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out.push_back(digits[(n >> 18) & 63]);
    out.push_back(digits[(n >> 12) & 63]);
    out.push_back(rest == 2 ? digits[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace

std::string RemoteShell::wrap(std::string_view script, bool marked) {
  std::string full;
  // printf turns each \036 into the record separator on the server.
  if (marked) full = "printf '\\036vesk-out\\036'\n";
  full.append(script);
  const std::string encoded = base64(full);
  // Base64 text holds no quote, space or dollar sign, so it needs no escaping inside the nested
  // quotes. It stands twice because the second decoder needs its own input when the first fails.
  std::string out = "sh -c 'eval \"$(printf %s ";
  out += encoded;
  out += " | base64 -d 2>/dev/null || printf %s ";
  out += encoded;
  out += " | base64 -D)\"'";
  return out;
}

std::string RemoteShell::arguments(const std::vector<std::string>& words) { return ShellQuote::join(words); }

std::string RemoteOutputStart::feed(std::string_view chunk) {
  if (found) return std::string(chunk);
  // Only the tail of what was held before can begin a marker split across chunks.
  const std::size_t before = held.size();
  // With 25 bytes held and a 10-byte marker the search starts at 16, the earliest place where a
  // marker still incomplete could begin.
  const std::size_t from = before >= RemoteShell::outputMarker.size() ? before - RemoteShell::outputMarker.size() + 1 : 0;
  held.append(chunk);
  std::size_t at = held.find(RemoteShell::outputMarker, from);
  if (at != std::string::npos) {
    found = true;
    noise = at > 0;
    std::string after = held.substr(at + RemoteShell::outputMarker.size());
    held.clear();
    return after;
  }
  if (held.size() <= holdLimit) return {};
  // Too much without a marker: the script's own output never comes marked.
  found = true;
  noise = true;
  std::string all;
  all.swap(held);
  return all;
}

std::string RemoteOutputStart::finish() {
  if (found) return {};
  found = true;
  std::string all;
  all.swap(held);
  return all;
}

std::pair<std::string, bool> RemoteOutputStart::strip(std::string_view all) {
  RemoteOutputStart start;
  std::string out = start.feed(all);
  out += start.finish();
  return {std::move(out), start.noise};
}

std::string RemoteOutputStream::feed(std::string_view chunk) {
  std::string out;
  bool tell = false;
  {
    std::lock_guard guard(lock_);
    out = start_.feed(chunk);
    if (start_.noise && !reported_) {
      reported_ = true;
      tell = true;
    }
  }
  // Called after the lock is released, so a callback that feeds this stream again cannot deadlock.
  if (tell && onNoise_) onNoise_();
  return out;
}

}  // namespace vesk
