/*
 * Turns relayed request text into typed values, builds the reply text, and picks which spooled
 * status requests are worth replaying. Both request decoding and the spool's status test parse
 * just the first line of a request as JSON. For a replay, choose splits the spool into lines,
 * keeps the newest status per item, drops those too old or already overtaken by a live one, and
 * returns the rest oldest first. Nothing here keeps state between calls; the last live times come
 * from the caller.
 */
#include "VeskCore/remote/remote_relay_message.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "VeskCore/core/json_object_reader.h"
#include "VeskCore/core/text_rules.h"

namespace vesk {

namespace {

constexpr std::int64_t kSpoolAge = 86'400'000;  // 24 hours in milliseconds

std::string_view firstLine(std::string_view bytes) {
  std::size_t end = bytes.find('\n');
  return end == std::string_view::npos ? bytes : bytes.substr(0, end);
}

// A JSON number as a 64-bit integer, any fraction dropped; out-of-range values saturate.
std::optional<std::int64_t> wholeTime(const JSONValue& value) {
  if (auto integer = value.intValue()) return integer;
  auto number = value.numberValue();
  if (!number || std::isnan(*number)) return std::nullopt;
  // The bound is 2^63, the first double past the 64-bit range, so equality must saturate too;
  // casting such a value would be undefined behaviour.
  if (*number >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (*number <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(*number));
}

}  // namespace

namespace RemoteRelayMessage {

tl::expected<Request, JSONError> Request::decode(const JSONValue& value) {
  JSONObjectReader reader(value);
  Request request;
  request.argv = reader.strings("argv");
  request.cwd = reader.optionalString("cwd");
  request.item = reader.optionalString("item");
  request.workspace = reader.optionalString("workspace");
  request.entrypoint = reader.optionalString("entrypoint");
  request.ancestors = reader.optionalStrings("ancestors");
  request.standardInput = reader.optionalString("stdin");
  return reader.finish(std::move(request));
}

tl::expected<Request, JSONError> Request::decode(std::string_view line) {
  auto value = JSONValue::decode(firstLine(line));
  if (!value) return tl::unexpected(value.error());
  return decode(*value);
}

// Code 0 with output "ok" and errors "no" gives "0", a newline, "ok", the byte 0x1e, then "no";
// with no errors the separator is left out as well.
std::string Reply::encoded() const {
  std::string out = std::to_string(code);
  out += '\n';
  out += output;
  if (!errors.empty()) {
    out += '\x1e';
    out += errors;
  }
  return out;
}

RelayedPlace relayedPlace(const Request& request, const RemotePathMap& map, const std::optional<std::string>& home) {
  RelayedPlace place;
  place.home = home;
  // The mapping drops "." and ".." components, so no server path reaches past the mirror.
  place.translate = [map](const std::string& serverPath) { return map.local(serverPath); };
  // A missing or relative cwd falls back to the home folder, and to "/" when that is unknown too.
  const std::string serverFolder = request.cwd && request.cwd->starts_with("/") ? *request.cwd : home.value_or("/");
  place.cwd = map.local(serverFolder);
  return place;
}

}  // namespace RemoteRelayMessage

namespace RemoteSpool {

std::optional<Status> status(std::string_view request) {
  auto value = JSONValue::decode(firstLine(request));
  if (!value || value->kind() != JSONValue::Kind::object) return std::nullopt;
  const JSONValue* argv = (*value)["argv"];
  const JSONValue::Array* words = argv ? argv->arrayValue() : nullptr;
  if (!words || words->empty()) return std::nullopt;
  // One word that is not a string disqualifies the whole request, which also makes the dereference
  // of the first word below valid.
  for (const auto& word : *words) {
    if (!word.stringValue()) return std::nullopt;
  }
  const std::string& first = *words->front().stringValue();
  if (first != "hook" && first != "notify") return std::nullopt;
  Status out;
  // A missing or non-text item leaves the default, so all such requests count as one item in
  // choose.
  if (const JSONValue* item = (*value)["item"]; item && item->stringValue()) out.item = *item->stringValue();
  if (const JSONValue* at = (*value)["at"]) out.at = wholeTime(*at);
  return out;
}

std::optional<std::string> statusItem(std::string_view request) {
  auto found = status(request);
  if (!found) return std::nullopt;
  return found->item;
}

std::vector<Spooled> choose(std::string_view spool, std::int64_t serverNow,
                            const std::map<std::string, std::int64_t>& lastLive) {
  // Per item, the line with the greatest spool time; a later equal time wins.
  std::map<std::string, Spooled> newest;
  while (!spool.empty()) {
    std::size_t end = spool.find('\n');
    std::string_view line = spool.substr(0, end);
    // A last line without a newline consumes the rest, which ends the loop.
    spool.remove_prefix(end == std::string_view::npos ? spool.size() : end + 1);
    if (line.empty()) continue;
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    auto time = TextRules::wholeNumber(line.substr(0, space));
    if (!time) continue;
    std::string_view request = line.substr(space + 1);
    auto found = status(request);
    if (!found) continue;
    auto kept = newest.find(found->item);
    if (kept != newest.end() && kept->second.time > *time) continue;
    newest[found->item] = Spooled{*time, std::string(request)};
  }
  std::vector<Spooled> chosen;
  for (auto& [item, spooled] : newest) {
    // A difference past 64 bits is far older (or far newer) than a day.
    std::int64_t age = 0;
    const bool tooFar = __builtin_sub_overflow(serverNow, spooled.time, &age);
    // Exactly a day old is still kept: at serverNow 100000000, time 13600000 gives age 86400000
    // and stays, 13599999 is dropped. A time ahead of serverNow gives a negative age and stays; on
    // overflow the comparison alone tells old from new.
    if (tooFar ? serverNow > spooled.time : age > kSpoolAge) continue;
    auto live = lastLive.find(item);
    if (live != lastLive.end() && live->second >= spooled.time) continue;
    chosen.push_back(std::move(spooled));
  }
  // The map yields items in name order, so statuses are put back in time order here; equal times
  // stay in item order.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const Spooled& a, const Spooled& b) { return a.time < b.time; });
  return chosen;
}

}  // namespace RemoteSpool

}  // namespace vesk
