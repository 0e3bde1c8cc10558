/*
 * Words a problem report, makes the link that carries it, and finds the latest matching crash to
 * put in. latestCrash orders the files of a folder by time and hands the newest few to parse,
 * which answers a Crash or nothing. body sets that Crash below the facts about the app, and
 * issueURL cuts and encodes the text it is given. No state is kept between calls.
 */
#include "VeskCore/copies/problem_report.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "VeskCore/copies/json_fields.h"
#include "VeskCore/core/json_value.h"
#include "VeskCore/core/user_characters.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/core/vesk_paths.h"

namespace vesk::ProblemReport {
namespace {

namespace fs = std::filesystem;

// The list when every element is an object; nullptr otherwise.
const JSONValue::Array* objects(const JSONValue* value) {
  // All or nothing: one element of another kind drops the whole list, so callers can look up keys
  // in each element without testing its kind.
  const JSONValue::Array* list = value ? value->arrayValue() : nullptr;
  if (!list) return nullptr;
  for (const auto& element : *list) {
    if (element.kind() != JSONValue::Kind::object) return nullptr;
  }
  return list;
}

std::string percentEncoded(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, so a space becomes %20 and "é" becomes %C3%A9. They have to be unsigned: a
  // negative char shifted right would index before the start of hex.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// "2025-03-04T09:15:30": UTC, whole seconds, no zone mark.
std::string crashDate(Date date) {
  std::string iso = isoDateText(date);
  if (!iso.empty() && iso.back() == 'Z') iso.pop_back();
  return iso;
}

Date modified(const struct stat& info) {
  auto since = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  return Date(std::chrono::duration_cast<Date::duration>(since));
}

}  // namespace

std::string body(const Facts& facts) {
  std::string out =
      "**What happened**\n\n\n"
      "**What you expected**\n\n\n"
      "**Steps to make it happen again**\n1.\n\n"
      "---\n";
  out += "- Vesk " + facts.version + " (" + facts.build + ", " + facts.commit.substr(0, 12) + ")\n";
  out += "- " + facts.macOS + ", " + facts.mac + "\n";
  std::string agents;
  for (const auto& agent : facts.agents) agents += (agents.empty() ? "" : ", ") + agent;
  out += "- Agents: " + (facts.agents.empty() ? std::string("none") : agents) + "\n";
  if (facts.changesOn > 0) out += "- Your own changes on: " + std::to_string(facts.changesOn) + "\n";
  if (facts.crash) {
    const Crash& crash = *facts.crash;
    out += "\n**Last crash** (" + crash.version + ", " + crashDate(crash.date) + ")\n```\n" + crash.exception + "\n";
    std::string frames;
    // parse has already joined image and symbol, so a first frame "Vesk  main" reads "0  Vesk
    // main". The line feed goes before each frame but the first, as the closing fence brings its
    // own.
    for (std::size_t i = 0; i < crash.frames.size(); ++i) {
      frames += (i ? "\n" : "") + std::to_string(i) + "  " + crash.frames[i];
    }
    out += frames + "\n```\n";
  }
  return out;
}

std::string issueURL(std::string_view title, std::string_view body) {
  // Repaired before counting and encoding, because percentEncoded passes on whatever bytes it
  // gets, invalid ones included.
  std::string repaired = utf8::repaired(body);
  UserCharacters characters(repaired);
  std::string cut;
  // Cut by whole characters and before encoding, since a cut in the encoded text could split an
  // escape such as %C3. The limit therefore applies to the text, and the encoded link can be
  // several times longer.
  characters.appendTo(cut, 0, std::min(kBodyCharacters, characters.count()));
  return std::string(issues) + "?title=" + percentEncoded(utf8::repaired(title)) + "&body=" + percentEncoded(cut);
}

fs::path crashReports() { return VeskPaths::homeDirectory() / "Library" / "Logs" / "DiagnosticReports"; }

std::optional<Crash> latestCrash(std::string_view bundleID, std::optional<Date> since, const fs::path& folder) {
  struct Candidate {
    fs::path file;
    Date date;
  };
  std::vector<Candidate> candidates;
  {
    struct Closer {
      void operator()(DIR* listing) const { ::closedir(listing); }
    };
    // The listing is closed on every way out of this block; a failed opendir gives null, for which
    // unique_ptr doesn't call the closer.
    std::unique_ptr<DIR, Closer> listing(::opendir(folder.c_str()));
    if (!listing) return std::nullopt;
    while (const dirent* entry = ::readdir(listing.get())) {
      std::string_view name = entry->d_name;
      if (!name.starts_with("Vesk") || !name.ends_with(".ips")) continue;
      fs::path file = folder / name;
      struct stat info {};
      // lstat dates a link itself and not its target. An entry that has vanished since it was
      // listed is passed over.
      if (::lstat(file.c_str(), &info) != 0) continue;
      Date date = modified(info);
      // The bound is exclusive: a report dated exactly `since` is left out.
      if (since && date <= *since) continue;
      candidates.push_back({std::move(file), date});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.date > b.date; });
  // Cut only after sorting, so the reports dropped are the oldest. A match beyond the newest
  // kReportsRead isn't looked for.
  if (candidates.size() > kReportsRead) candidates.resize(kReportsRead);
  for (const auto& candidate : candidates) {
    // Regular files of a bounded size only: a pipe or a huge file is skipped.
    auto bytes = readSmallFile(candidate.file, kMaxReportBytes);
    if (!bytes) continue;
    // Newest first, so the first report that parses is the answer; one from another app yields
    // nothing and the search goes on.
    if (auto crash = parse(*bytes, bundleID, candidate.date)) return crash;
  }
  return std::nullopt;
}

std::optional<Crash> parse(std::string_view bytes, std::string_view bundleID, Date date) {
  if (!utf8::isValid(bytes)) return std::nullopt;
  // The first line is one JSON object, the header, and all that follows it is a second one, the
  // report. Without both there is no crash, whereas details missing inside them only lead to
  // placeholders.
  std::size_t lineEnd = bytes.find('\n');
  if (lineEnd == std::string_view::npos) return std::nullopt;
  auto header = JSONValue::decode(bytes.substr(0, lineEnd));
  if (!header || header->kind() != JSONValue::Kind::object) return std::nullopt;
  const std::string* id = (*header)["bundleID"] ? (*header)["bundleID"]->stringValue() : nullptr;
  // Whole identifiers are compared: for "a.b" both "a.b" and "a.b.personal" match, but "a.bc"
  // doesn't.
  if (!id || (*id != bundleID && *id != std::string(bundleID) + ".personal")) return std::nullopt;
  auto report = JSONValue::decode(bytes.substr(lineEnd + 1));
  if (!report || report->kind() != JSONValue::Kind::object) return std::nullopt;

  Crash crash;
  crash.date = date;
  const JSONValue* version = (*header)["app_version"];
  crash.version = version && version->stringValue() ? *version->stringValue() : "?";

  const JSONValue* exception = (*report)["exception"];
  std::string words;
  for (const char* key : {"type", "signal"}) {
    const JSONValue* part = exception && exception->kind() == JSONValue::Kind::object ? (*exception)[key] : nullptr;
    // Type "EXC_CRASH" and signal "SIGABRT" give "EXC_CRASH SIGABRT"; either one alone stands
    // without a space.
    if (part && part->stringValue()) words += (words.empty() ? "" : " ") + *part->stringValue();
  }
  // The termination's indicator is used only when the exception gave neither word.
  if (words.empty()) {
    const JSONValue* termination = (*report)["termination"];
    const JSONValue* indicator =
        termination && termination->kind() == JSONValue::Kind::object ? (*termination)["indicator"] : nullptr;
    if (indicator && indicator->stringValue()) words = *indicator->stringValue();
  }
  crash.exception = words.empty() ? "unknown" : words;

  const JSONValue::Array* threads = objects((*report)["threads"]);
  const JSONValue* faulting = (*report)["faultingThread"];
  auto index = faulting ? faulting->intValue() : std::nullopt;
  // The sign is tested before the cast, which would turn a negative index into a huge one.
  if (threads && index && *index >= 0 && static_cast<std::size_t>(*index) < threads->size()) {
    if (const JSONValue::Array* frames = objects((*threads)[static_cast<std::size_t>(*index)]["frames"])) {
      std::vector<std::string> images;
      if (const JSONValue::Array* used = objects((*report)["usedImages"])) {
        for (const auto& image : *used) {
          const JSONValue* name = image["name"];
          // An image without a name still takes its slot, because frames refer to images by
          // position and a gap would shift the later ones.
          images.push_back(name && name->stringValue() ? *name->stringValue() : "?");
        }
      }
      for (std::size_t i = 0; i < frames->size() && i < 12; ++i) {
        const JSONValue& frame = (*frames)[i];
        auto at = frame["imageIndex"] ? frame["imageIndex"]->intValue() : std::nullopt;
        std::string image = at && *at >= 0 && static_cast<std::size_t>(*at) < images.size()
                                ? images[static_cast<std::size_t>(*at)]
                                : "?";
        const JSONValue* symbol = frame["symbol"];
        crash.frames.push_back(image + "  " + (symbol && symbol->stringValue() ? *symbol->stringValue() : "???"));
      }
    }
  }
  return crash;
}

}  // namespace vesk::ProblemReport
