/*
 * Turns macOS crash reports into the body of a problem report and checks each stage: parsing a
 * report for one bundle identifier, composing the body, picking the newest usable report in a
 * folder, and building the issue address. The golden cases run parse and then body, and compare
 * the result with stored Markdown. The folder tests copy the same fixtures into a temporary
 * directory and set modification times by hand, because latestCrash orders reports by that time
 * and gives it to the crash as its date.
 */
#include "VeskCore/copies/problem_report.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "case_name.h"
#include "support/temp_dir.h"

namespace vesk {
namespace problem_report_test {
namespace {

namespace fs = std::filesystem;
using ProblemReport::Crash;
using ProblemReport::Facts;

const fs::path kReports = fs::path(VESK_TEST_FIXTURES) / "copies" / "crash-reports";
const fs::path kGolden = fs::path(VESK_TEST_FIXTURES) / "copies" / "problem-reports";
constexpr const char* kBundle = "com.example.vesk";

// The parse result is dereferenced unchecked, so pass only well-formed ISO text.
Date at(const char* text) { return *parseISODate(text); }

// All but the crash is fixed, so the golden bodies can differ only through the report that was
// parsed.
Facts facts(std::optional<Crash> crash) {
  return Facts{"1.4.0", "812", "0123456789abcdef0123", "macOS 15.3 (24D60)", "MacBook Pro (M3, 2023)",
               {"Claude Code", "Codex"}, 2, std::move(crash)};
}

// A copy of the fixture reports whose modification times the test sets.
struct Reports {
  // Declared before folder, whose initialiser uses it.
  test::TempDir dir;
  fs::path folder = dir / "DiagnosticReports";

  Reports() { fs::create_directories(folder); }
  // The time is set after the copy, which would otherwise leave its own time on the file. The name
  // in `as` matters as much as the content, since latestCrash passes over files not named for the
  // app.
  fs::path add(const std::string& fixture, const std::string& as, long long seconds, long nanoseconds = 0) {
    fs::path file = folder / as;
    fs::copy_file(kReports / fixture, file, fs::copy_options::overwrite_existing);
    touch(file, seconds, nanoseconds);
    return file;
  }
  // AT_SYMLINK_NOFOLLOW dates a link itself and not its target, which the link to /dev/zero below
  // depends on. The function returns void because ASSERT_EQ needs that.
  static void touch(const fs::path& file, long long seconds, long nanoseconds = 0) {
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  // Gives the date that touch leaves on a file, cut to the resolution Date counts in, so that it
  // can be compared with what latestCrash returns.
  static Date date(long long seconds, long nanoseconds = 0) {
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(seconds) +
                                                           std::chrono::nanoseconds(nanoseconds)));
  }
};

struct GoldenCase {
  std::string name;
  std::string report;  // in the fixture folder
  std::string golden;  // in the golden folder
};

class ProblemReportGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P(ProblemReportGolden, BodyOfTheReportedCrash) {
  const auto& c = GetParam();
  auto crash = ProblemReport::parse(test::readFile(kReports / c.report), kBundle, at("2025-03-04T09:15:30Z"));
  ASSERT_TRUE(crash) << c.report;
  EXPECT_EQ(ProblemReport::body(facts(crash)), test::readFile(kGolden / c.golden));
}

// Every report here must be accepted by parse before its body is compared, so one with missing or
// misshapen parts belongs here, and one that isn't the app's crash in
// ReportsThatAreNotTheAppsCrash.
INSTANTIATE_TEST_SUITE_P(
    Crashes, ProblemReportGolden,
    testing::Values(GoldenCase{"Full", "Vesk-2025-03-04-091530.ips", "full.md"},
                    GoldenCase{"PersonalCopyWithOddFrames", "Vesk-personal-2025-03-05.ips", "personal.md"},
                    GoldenCase{"KilledWithoutVersionOrFrames", "Vesk-killed.ips", "killed.md"},
                    GoldenCase{"NothingKnown", "Vesk-unknown.ips", "unknown.md"},
                    GoldenCase{"ThreadsNotAllObjects", "Vesk-threads-not-objects.ips", "threads-not-objects.md"}),
    test::caseName<GoldenCase>);

TEST(ProblemReport, BodyWithoutCrashAgentsOrChanges) {
  // The crash is left out of the initialiser and so is an empty optional.
  Facts plain{"0.9", "7", "abc", "macOS 14.0", "Mac mini", {}, 0};
  EXPECT_EQ(ProblemReport::body(plain), test::readFile(kGolden / "no-crash.md"));
}

TEST(ProblemReport, ReportsThatAreNotTheAppsCrash) {
  for (const char* name : {"Vesk-other-app.ips", "Vesk-not-json.ips", "Vesk-no-line-end.ips"}) {
    EXPECT_EQ(ProblemReport::parse(test::readFile(kReports / name), kBundle, Date()), std::nullopt) << name;
  }
  // The personal copy's own identifier counts; another suffix does not.
  std::string personal = test::readFile(kReports / "Vesk-personal-2025-03-05.ips");
  EXPECT_TRUE(ProblemReport::parse(personal, kBundle, Date()));
  // com.example is only the beginning of the report's identifier, so a bare prefix match must not
  // be enough.
  EXPECT_FALSE(ProblemReport::parse(personal, "com.example", Date()));
  // A report is a header line and then a body, each JSON. Here the body is an array where an
  // object is needed; next the identifier is a number, and then the body holds a byte that is not
  // UTF-8.
  EXPECT_FALSE(ProblemReport::parse("{\"bundleID\":\"com.example.vesk\"}\n[]", kBundle, Date()));
  EXPECT_FALSE(ProblemReport::parse("{\"bundleID\":7}\n{}", kBundle, Date()));
  EXPECT_FALSE(ProblemReport::parse("{\"bundleID\":\"com.example.vesk\"}\n{\"a\":\"\xff\"}", kBundle, Date()));
  // Nesting beyond what the reader takes is no report, not a crash of ours.
  std::string deep = "{\"bundleID\":\"com.example.vesk\"}\n" + std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(ProblemReport::parse(deep, kBundle, Date()));
  // An empty body object is enough for a crash: the date comes from the caller and the other
  // members fall back to placeholders.
  auto bare = ProblemReport::parse("{\"bundleID\":\"com.example.vesk\"}\n{}", kBundle, Date());
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (Crash{Date(), "?", "unknown", {}}));
}

TEST(ProblemReport, LatestCrashTriesTheNewestOfTheApp) {
  Reports reports;
  reports.add("Other-2025.ips", "Other-2025.ips", 2000);  // not named for the app
  reports.add("Vesk-other-app.ips", "Vesk-other-app.ips", 1600);
  reports.add("Vesk-not-json.ips", "Vesk-not-json.ips", 1500);
  reports.add("Vesk-no-line-end.ips", "Vesk-no-line-end.ips", 1400);
  reports.add("Vesk-personal-2025-03-05.ips", "Vesk-personal.ips", 1300, 5);
  reports.add("Vesk-2025-03-04-091530.ips", "Vesk-full.ips", 1200);
  reports.add("Vesk-killed.ips", "Vesk-killed.ips", 1100);
  // Written now, so it is newer than all the dated reports and must not end the search.
  reports.dir.write("DiagnosticReports/Vesk-notes.txt", "not a report");

  // Going from the newest, 2000 has the wrong name, 1600 is another app's, and 1500 and 1400 don't
  // parse, so the report at 1300 wins and the two older ones don't matter.
  auto found = ProblemReport::latestCrash(kBundle, std::nullopt, reports.folder);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "1.4.0-personal");
  EXPECT_EQ(found->date, Reports::date(1300, 5));

  // A report exactly as old as `since` is not considered; only later ones are.
  EXPECT_EQ(ProblemReport::latestCrash(kBundle, Reports::date(1300, 5), reports.folder), std::nullopt);
  // The report is five nanoseconds past 1300 seconds, so it counts as later only if times are not
  // rounded to whole seconds.
  found = ProblemReport::latestCrash(kBundle, Reports::date(1300), reports.folder);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "1.4.0-personal");
  EXPECT_EQ(ProblemReport::latestCrash("com.example.none", std::nullopt, reports.folder), std::nullopt);
  EXPECT_EQ(ProblemReport::latestCrash(kBundle, std::nullopt, reports.dir / "missing"), std::nullopt);
}

TEST(ProblemReport, EqualDatesKeepTheListingOrder) {
  Reports reports;
  // Three different fixtures share one time, so the crash returned shows which file was taken.
  reports.add("Vesk-2025-03-04-091530.ips", "Vesk-a.ips", 1000);
  reports.add("Vesk-killed.ips", "Vesk-b.ips", 1000);
  reports.add("Vesk-unknown.ips", "Vesk-c.ips", 1000);
  std::string first;
  DIR* listing = ::opendir(reports.folder.c_str());
  // The listing order depends on the file system, so the test reads it instead of assuming one.
  // The name check also skips the dot entries.
  while (const dirent* entry = ::readdir(listing)) {
    if (std::string_view(entry->d_name).starts_with("Vesk")) {
      first = entry->d_name;
      break;
    }
  }
  ::closedir(listing);
  auto expected = ProblemReport::parse(test::readFile(reports.folder / first), kBundle, Reports::date(1000));
  EXPECT_EQ(ProblemReport::latestCrash(kBundle, std::nullopt, reports.folder), expected) << first;
}

TEST(ProblemReport, OnlyTheTwentyNewestAreRead) {
  Reports reports;
  reports.add("Vesk-2025-03-04-091530.ips", "Vesk-oldest.ips", 1000);
  // With the good report at 1000 these make twenty files, so it is the last one still read. The
  // next broken file pushes it to twenty-first place, and the result becomes empty.
  for (int i = 0; i < 19; ++i) reports.add("Vesk-not-json.ips", "Vesk-broken-" + std::to_string(i) + ".ips", 2000 + i);
  EXPECT_TRUE(ProblemReport::latestCrash(kBundle, std::nullopt, reports.folder));
  reports.add("Vesk-not-json.ips", "Vesk-broken-19.ips", 3000);
  EXPECT_EQ(ProblemReport::latestCrash(kBundle, std::nullopt, reports.folder), std::nullopt);
}

// Reads are bounded: a pipe is never opened for reading in a way that waits,
// a huge file and a link to a device are skipped.
TEST(ProblemReport, WhatCannotBeReadSafelyIsSkipped) {
  Reports reports;
  reports.add("Vesk-killed.ips", "Vesk-killed.ips", 1000);
  fs::path fifo = reports.folder / "Vesk-fifo.ips";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The pipe, the huge file, the link and the folder are all dated after the good report at 1000,
  // so each comes ahead of it in the search.
  Reports::touch(fifo, 5000);
  fs::path huge = reports.folder / "Vesk-huge.ips";
  {
    int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    std::string header = "{\"bundleID\":\"com.example.vesk\"}\n{}";
    ASSERT_EQ(::write(fd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    // One byte over the limit. Extending with ftruncate avoids writing all those bytes out.
    ASSERT_EQ(::ftruncate(fd, ProblemReport::kMaxReportBytes + 1), 0);
    ::close(fd);
  }
  Reports::touch(huge, 4000);
  fs::create_symlink("/dev/zero", reports.folder / "Vesk-zero.ips");
  Reports::touch(reports.folder / "Vesk-zero.ips", 3000);
  fs::create_directory(reports.folder / "Vesk-folder.ips");
  Reports::touch(reports.folder / "Vesk-folder.ips", 2000);

  auto found = ProblemReport::latestCrash(kBundle, std::nullopt, reports.folder);
  ASSERT_TRUE(found);
  // This text comes from Vesk-killed.ips, so the search got past the four newer entries.
  EXPECT_EQ(found->exception, "Namespace SIGNAL, Code 9 Killed: 9");
}

TEST(ProblemReport, IssueAddress) {
  const std::string prefix = std::string(ProblemReport::issues) + "?title=";
  // Each byte of the UTF-8 text is encoded by itself, so the closing quote mark becomes %E2%80%9C.
  // A bare & would end the field, and a bare + could be read back as a space.
  EXPECT_EQ(ProblemReport::issueURL("Tabs & panes = 2+2 #1/2?", "a b\nc&body=x;y\xE2\x80\x9C"),
            prefix + "Tabs%20%26%20panes%20%3D%202%2B2%20%231%2F2%3F&body=a%20b%0Ac%26body%3Dx%3By%E2%80%9C");

  // The body is cut to 6000 characters as the person sees them; the title never.
  std::string accented;
  // 6001 characters as seen are 12002 code points and 18003 bytes, so counting either of those
  // would cut far too early. Only the last pair may go.
  for (int i = 0; i < 6001; ++i) accented += "e\xCC\x81";  // "é" as two code points
  std::string title(7000, 't');
  std::string url = ProblemReport::issueURL(title, accented);
  std::string encoded;
  for (int i = 0; i < 6000; ++i) encoded += "e%CC%81";
  EXPECT_EQ(url, prefix + title + "&body=" + encoded);
  // Both fields stay in the address even when they are empty.
  EXPECT_EQ(ProblemReport::issueURL("", ""), prefix + "&body=");
}

TEST(ProblemReport, CrashReportsFolder) {
  // HOME must be set where the tests run, since its value goes straight into a path.
  EXPECT_EQ(ProblemReport::crashReports(), fs::path(std::getenv("HOME")) / "Library/Logs/DiagnosticReports");
}

}  // namespace
}  // namespace problem_report_test
}  // namespace vesk
