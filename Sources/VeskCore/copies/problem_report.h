// Reporting a problem: the body of a new issue (a short form with the facts
// of this installation and the app's latest crash), the address that opens
// it with a title, and the latest crash report the system wrote for the app.
// Reads the crash-report folder and nothing else; sends nothing anywhere.
// Nothing fails: what can't be read is left out. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/core/iso_date.h"

namespace vesk::ProblemReport {

struct Crash {
  Date date;                        // the report file's modification date
  std::string version;              // the app version it names, "?" when none
  std::string exception;            // type and signal, else the termination indicator, else "unknown"
  std::vector<std::string> frames;  // at most 12: "<image>  <symbol>", innermost first
  bool operator==(const Crash&) const = default;
};

struct Facts {
  std::string version;
  std::string build;
  std::string commit;  // the running app's source commit; 12 characters are shown
  std::string macOS;
  std::string mac;
  std::vector<std::string> agents;
  std::int64_t changesOn = 0;
  std::optional<Crash> crash = std::nullopt;
  bool operator==(const Facts&) const = default;
};

// The project's new-issue page.
inline constexpr const char* issues = "https://github.com/vesk-app/vesk/issues/new";

// At most this many of the newest crash reports are read, each of at most kMaxReportBytes.
inline constexpr std::size_t kReportsRead = 20;
inline constexpr std::size_t kMaxReportBytes = 8 * 1024 * 1024;
// The body is cut to this many characters in the address.
inline constexpr std::size_t kBodyCharacters = 6000;

// The issue's Markdown body; every line ends in a line feed.
std::string body(const Facts& facts);

// The page with the query items "title" and "body" (the body's first 6000
// user-perceived characters), every byte but ASCII letters, digits and
// "-._~" percent-encoded, so no text can add or end a query item.
std::string issueURL(std::string_view title, std::string_view body);

// Library/Logs/DiagnosticReports in the home folder.
std::filesystem::path crashReports();

// The newest crash of the app in `folder`: of the regular files named
// "Vesk*.ips" modified after `since` (when given), the 20 newest are tried in
// turn (equal dates in listing order) and the first that parses answers.
std::optional<Crash> latestCrash(std::string_view bundleID, std::optional<Date> since,
                                 const std::filesystem::path& folder);

// One report: a JSON header line whose "bundleID" is the app's (or its
// personal copy's), then a JSON body. Nothing for any other text.
std::optional<Crash> parse(std::string_view bytes, std::string_view bundleID, Date date);

}  // namespace vesk::ProblemReport
