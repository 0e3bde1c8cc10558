/*
 * Drives UpdateTools::checkFeed from a feed address to a waiting app, against a release server run
 * by the test. FeedArea holds the shared state: a scene publishes archives, writes the feed and
 * alters facts, options or the saved status, and check() then runs with services() standing in for
 * the app. The table of cases compares the outcome with what the server was asked for and what is
 * left on disk. Separate tests cover retrying from a kept archive, reading the feed address from
 * the environment, and TLS with redirects. The scene has to be complete before check() is called,
 * since the check reads all of it.
 */
#include "VeskCore/copies/feed_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "VeskCore/copies/bundle_info.h"
#include "VeskCore/copies/release_checks.h"
#include "VeskCore/copies/release_feed.h"
#include "VeskCore/copies/source_repo.h"
#include "VeskCore/copies/update_status.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/json_value.h"
#include "case_name.h"
#include "release_fixture.h"
#include "release_server.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace feed_check_test {
namespace {

namespace fs = std::filesystem;
using BundleSignature::SigningKey;
using test::AppSpec;

// A support folder of its own, the installed app (1.4.0 build 7, signed by
// the maker), a release server on 127.0.0.1 with the development switch on,
// and a stand-in for getting the update ready that unpacks and checks the
// archive as preparing does.
struct FeedArea {
  // The order of these members matters: home, installed and served are built from dir, and trust
  // from the maker's public key. Destruction runs the other way, so the server is gone before the
  // folder it serves from.
  test::TempDir dir;
  test::ScopedEnv home{"VESK_HOME", (dir / "support").c_str()};
  SigningKey maker = *SigningKey::generate();
  BundleSignature::Trust trust{{maker.publicKey()}, false};
  fs::path installed = dir / "Applications/Vesk.app";
  fs::path served = dir / "served";
  std::unique_ptr<test::ReleaseServer> server;
  CopyState facts;
  // When set, the facts service answers with this failure instead of the facts.
  std::optional<ChangeFailure> factsFailure;
  // Archives handed over for preparing, in order, including those that were then refused.
  std::vector<fs::path> prepared;
  ReleaseDownload::Options options;

  explicit FeedArea(const std::optional<test::TestCertificate>& tls = std::nullopt) {
    test::makeApp(installed, AppSpec{.version = "1.4.0", .build = "7"}, &maker);
    facts.plainPath = installed.string();
    facts.plainVersion = "1.4.0";
    server = std::make_unique<test::ReleaseServer>(served, tls);
    options.loopbackAllowed = !tls;  // plain http to the test server, as a development build allows
  }

  // Both functions capture this area by pointer, so the services must not outlive it. The first
  // gives the facts as the scene left them; the second calls the real unpackRelease with the
  // area's trust and the version taken from the feed.
  UpdateTools::FeedCheckServices services() {
    return {[this]() -> tl::expected<CopyState, ChangeFailure> {
              if (factsFailure) return tl::unexpected(*factsFailure);
              return facts;
            },
            [this](const fs::path& archive, const std::string& version) -> tl::expected<std::string, ChangeFailure> {
              // Recorded before unpacking, so a refused archive counts as well. The table relies
              // on this for archives that are kept after a failure.
              prepared.push_back(archive);
              auto waiting = UpdateTools::unpackRelease(archive, installed, {.trust = trust, .version = version});
              if (!waiting) return tl::unexpected(test::errorOf(waiting));
              // The version in the text is read from the unpacked app, not from the feed: a feed
              // that says 1.5 with an app of 1.5.0 inside gives \"Vesk 1.5.0 is waiting.\"
              return "Vesk " + BundleInfo::version(*waiting).value_or("?") + " is waiting.\n";
            }};
  }

  // Zips a release app into the served folder; answers its SHA-256.
  std::string publish(const AppSpec& app, const SigningKey* signer, const std::string& name = "Vesk.zip") {
    // The archive's name is part of the folder, so releases published under different names in one
    // test are built apart: Wrong.zip gets apps/Wrong.zip/Vesk.app.
    fs::path bundle = dir / ("apps/" + name + "/Vesk.app");
    test::makeApp(bundle, app, signer);
    test::zipApp(bundle, served / name);
    return *SourceRepo::digest(served / name);
  }

  // Writes the feed document into the served folder; answers its address.
  std::string feed(const std::string& version, const std::string& url, const std::string& sha256,
                   const std::optional<std::string>& build = std::nullopt, const std::string& name = "feed.json") {
    JSONValue::Object entry{{"version", version}, {"url", url}, {"sha256", sha256}};
    // Without a build the key is left out altogether, which is how SameVersionNoBuild gets a feed
    // that says nothing about builds.
    if (build) entry["build"] = *build;
    // The stream is a temporary, so the file is closed by the end of this statement and complete
    // before its address is returned. Calling feed() again with the same name replaces the
    // document behind the same address.
    std::ofstream(served / name) << *JSONValue(entry).encode();
    return server->url("/" + name);
  }

  tl::expected<std::string, ChangeFailure> check(const std::string& address) {
    return UpdateTools::checkFeed(address, services(), options);
  }

  // Counts the requests that reached an archive itself. Redirect addresses are left out, so an
  // archive whose redirect was refused counts as 0 even though the server was contacted.
  int archiveRequests() const {
    int count = 0;
    for (const auto& path : server->requests()) {
      count += !path.starts_with("/redirect") && path.find(".zip") != std::string::npos;
    }
    return count;
  }
};

// What a case expects: the text printed, or the failure's message.
struct Outcome {
  std::optional<std::string> text;
  std::optional<std::string> failure;
};

Outcome outcomeOf(const tl::expected<std::string, ChangeFailure>& result) {
  if (result) return {*result, std::nullopt};
  return {std::nullopt, test::errorOf(result).description()};
}

// Compares both fields, so a success that should have been a failure shows the unexpected text as
// well as the missing message.
void expectOutcome(const tl::expected<std::string, ChangeFailure>& result, const Outcome& expected) {
  auto got = outcomeOf(result);
  EXPECT_EQ(got.text, expected.text);
  EXPECT_EQ(got.failure, expected.failure);
}

// One row of the table. The scene is a function because the addresses depend on a server that
// exists once the area is built. The flags default to false, which describes a check that ends
// before any archive is asked for.
struct StopCase {
  const char* name;
  // Sets the scene and answers the feed address and the expected outcome.
  std::function<std::pair<std::string, Outcome>(FeedArea&)> scene;
  bool downloads = false;  // the archive was asked for
  bool waits = false;      // a new app waits afterwards
  bool keeps = false;      // the archive arrived whole and stays for another try
};

class FeedCheckStops : public testing::TestWithParam<StopCase> {};

TEST_P(FeedCheckStops, FirstStepThatStopsDecides) {
  const auto& c = GetParam();
  FeedArea area;
  // The scene changes the area in place, so it has to run before the check below takes the
  // services and options.
  auto [address, expected] = c.scene(area);
  expectOutcome(area.check(address), expected);
  EXPECT_EQ(area.archiveRequests() > 0, c.downloads);
  EXPECT_EQ(fs::exists(UpdateTools::waitingApp()), c.waits);
  // Only an archive that arrived whole stays, and never a partial one.
  for (const char* version : {"1.4.0", "1.5.0"}) {
    fs::path archive = UpdateTools::releaseArchive(version);
    // The recorded path decides which of the two versions should have an archive.
    // SameVersionNewerBuild prepares the one for 1.4.0, so that file must exist and the one for
    // 1.5.0 must not. An archive with a wrong digest is never prepared, so neither file may exist.
    EXPECT_EQ(fs::exists(archive), (c.waits || c.keeps) && area.prepared.size() == 1 && area.prepared[0] == archive)
        << version;
    EXPECT_FALSE(fs::exists(archive.string() + ".partial")) << version;
  }
}

std::string notFeed(const std::string& address) { return address + " isn't a release feed."; }
// The same message covers a missing feed, a refused plain http address and a refused redirect, so
// the cases tell these apart by their scenes alone.
std::string unread(const std::string& address) { return "Couldn't read " + address + ". A feed has to be https."; }

using Scene = std::pair<std::string, Outcome>;

INSTANTIATE_TEST_SUITE_P(
    Cases, FeedCheckStops,
    testing::Values(
        StopCase{"NewerReleaseIsDownloadedAndWaits",
                 [](FeedArea& a) {
                   auto sum = a.publish({.version = "1.5.0"}, &a.maker);
                   return Scene{a.feed("1.5.0", a.server->url("/Vesk.zip"), sum), {"Vesk 1.5.0 is waiting.\n", {}}};
                 },
                 true, true},
        StopCase{"PlainHttpFeedWithoutTheSwitch",
                 [](FeedArea& a) {
                   // The feed is well formed and really served, so switching this off is what
                   // makes the address unreadable.
                   a.options.loopbackAllowed = false;
                   auto address = a.feed("1.5.0", "https://example.com/Vesk.zip", std::string(64, 'a'));
                   return Scene{address, {{}, unread(address)}};
                 }},
        StopCase{"FeedMissing",
                 [](FeedArea& a) {
                   auto address = a.server->url("/nothing.json");
                   return Scene{address, {{}, unread(address)}};
                 }},
        StopCase{"FeedRedirectsToPlainHttp",
                 [](FeedArea& a) {
                   a.feed("1.5.0", "https://example.com/Vesk.zip", std::string(64, 'a'));
                   // The target is the same kind of loopback address that may be fetched directly
                   // with the switch on. Reached through a redirect it is refused, so the switch
                   // doesn't extend to redirects.
                   auto address = a.server->redirect(a.server->url("/feed.json"));
                   return Scene{address, {{}, unread(address)}};
                 }},
        StopCase{"VersionWithSuffix",
                 [](FeedArea& a) {
                   // The version has to be plain numbers and dots; a suffix makes the whole
                   // document no feed rather than an older or newer release.
                   auto address = a.feed("1.5.0-beta", a.server->url("/Vesk.zip"), std::string(64, 'a'));
                   return Scene{address, {{}, notFeed(address)}};
                 }},
        StopCase{"VersionOfOtherDigits",
                 [](FeedArea& a) {
                   // Bytes outside ASCII stand in the middle number. The version is refused here
                   // instead of being compared as 1.5.0.
                   auto address = a.feed("1.\xD9\xA5.0", a.server->url("/Vesk.zip"), std::string(64, 'a'));
                   return Scene{address, {{}, notFeed(address)}};
                 }},
        StopCase{"VersionClimbingFolders",
                 [](FeedArea& a) {
                   // The version becomes part of a folder's name, so one that climbs out of the
                   // folder has to be turned down with the feed.
                   auto address = a.feed("../1.5", a.server->url("/Vesk.zip"), std::string(64, 'a'));
                   return Scene{address, {{}, notFeed(address)}};
                 }},
        StopCase{"ArchiveAddressPlainHttpElsewhere",
                 [](FeedArea& a) {
                   // The development switch covers loopback addresses, not other hosts. The
                   // address is judged along with the feed, so the message is about the feed and
                   // not about a failed download.
                   auto address = a.feed("1.5.0", "http://example.com/Vesk.zip", std::string(64, 'a'));
                   return Scene{address, {{}, notFeed(address)}};
                 }},
        StopCase{"NotJSON",
                 [](FeedArea& a) {
                   std::ofstream(a.served / "feed.json") << "<html>";
                   auto address = a.server->url("/feed.json");
                   return Scene{address, {{}, notFeed(address)}};
                 }},
        StopCase{"FeedTooLarge",
                 [](FeedArea& a) {
                   // The padding alone is as long as the limit, so the fields around it push the
                   // document over. Spaces before the closing brace are valid JSON, so the padding
                   // doesn't break the syntax.
                   std::string padding(ReleaseEntry::kMaxBytes, ' ');
                   std::ofstream(a.served / "feed.json")
                       << "{\"version\": \"1.5.0\", \"url\": \"" << a.server->url("/Vesk.zip")
                       << "\", \"sha256\": \"\"" << padding << "}";
                   auto address = a.server->url("/feed.json");
                   return Scene{address, {{}, notFeed(address)}};
                 }},
        StopCase{"FactsFail",
                 [](FeedArea& a) {
                   // The message must come through unchanged, and the feed offers a newer version,
                   // so without the facts the check may not go on to download it.
                   a.factsFailure = ChangeFailure("Vesk isn't running.");
                   return Scene{a.feed("1.5.0", a.server->url("/Vesk.zip"), std::string(64, 'a')),
                                {{}, "Vesk isn't running."}};
                 }},
        StopCase{"RunningFromADiskImage",
                 [](FeedArea& a) {
                   // The AppTranslocation folder in the path is what gives the place away; nothing
                   // has to exist there. The check stops before the download, since the update
                   // couldn't be installed anyway.
                   a.facts.plainPath = "/private/var/folders/x/AppTranslocation/1/d/Vesk.app";
                   return Scene{a.feed("1.5.0", a.server->url("/Vesk.zip"), std::string(64, 'a')),
                                {{},
                                 "Vesk is running from a disk image or a read-only place, where it can't be updated. "
                                 "Move it to Applications first."}};
                 }},
        StopCase{"RolledBackFrom",
                 [](FeedArea& a) {
                   // Written shorter than the feed's 1.5.0 on purpose: the two must count as the
                   // same version, where a comparison of the texts would offer the release again.
                   a.facts.rolledBack = "1.5";
                   return Scene{a.feed("1.5.0", a.server->url("/Vesk.zip"), std::string(64, 'a')),
                                {"Vesk 1.5.0 didn't start here, so it isn't offered again.\n", {}}};
                 }},
        StopCase{"SameVersionNoBuild",
                 [](FeedArea& a) {
                   // The installed app has build 7 and the feed names none. With equal versions
                   // and no build to compare, there is nothing newer.
                   return Scene{a.feed("1.4.0", a.server->url("/Vesk.zip"), std::string(64, 'a')),
                                {"Vesk 1.4.0 is the newest.\n", {}}};
                 }},
        StopCase{"SameVersionSameBuild",
                 [](FeedArea& a) {
                   return Scene{a.feed("1.4.0", a.server->url("/Vesk.zip"), std::string(64, 'a'), "7"),
                                {"Vesk 1.4.0 is the newest.\n", {}}};
                 }},
        StopCase{"OlderVersion",
                 [](FeedArea& a) {
                   // Build 99 is higher than the installed 7, but builds matter only between equal
                   // versions, and 1.3.9 is below 1.4.0.
                   return Scene{a.feed("1.3.9", a.server->url("/Vesk.zip"), std::string(64, 'a'), "99"),
                                {"Vesk 1.4.0 is the newest.\n", {}}};
                 }},
        StopCase{"SameVersionNewerBuild",
                 [](FeedArea& a) {
                   // The versions are equal, so the builds decide: 8 is above the installed 7, and
                   // the release is fetched although its version is the same.
                   auto sum = a.publish({.version = "1.4.0", .build = "8"}, &a.maker);
                   return Scene{a.feed("1.4.0", a.server->url("/Vesk.zip"), sum, "8"),
                                {"Vesk 1.4.0 is waiting.\n", {}}};
                 },
                 true, true},
        StopCase{"ReleaseUnderWay",
                 [](FeedArea& a) {
                   // A saved status for the offered version, still being worked on, ends the
                   // check: its own line is the answer and nothing is downloaded a second time.
                   UpdateStatus status{.version = "1.5.0", .newRelease = "unknown",
                                       .phase = UpdateStatus::Phase::building, .app = (YourVesk::updates() / "waiting/Vesk.app").string()};
                   EXPECT_TRUE(status.save(UpdateStatus::file()));
                   return Scene{a.feed("1.5.0", a.server->url("/Vesk.zip"), std::string(64, 'a')),
                                {status.line() + "\n", {}}};
                 }},
        StopCase{"ReleaseReady",
                 [](FeedArea& a) {
                   // A version that is ready is treated like one under way: the answer is the
                   // status line, with no new download.
                   UpdateStatus status{.version = "1.5.0", .newRelease = "unknown",
                                       .phase = UpdateStatus::Phase::ready, .app = (YourVesk::updates() / "waiting/Vesk.app").string()};
                   EXPECT_TRUE(status.save(UpdateStatus::file()));
                   return Scene{a.feed("1.5.0", a.server->url("/Vesk.zip"), std::string(64, 'a')),
                                {status.line() + "\n", {}}};
                 }},
        StopCase{"ArchiveMissing",
                 [](FeedArea& a) {
                   // Nothing was published under this address. The request still reaches the
                   // server, which is why the row expects an archive request along with the
                   // failure.
                   return Scene{a.feed("1.5.0", a.server->url("/Vesk.zip"), std::string(64, 'a')),
                                {{}, "Couldn't download Vesk 1.5.0."}};
                 },
                 true},
        StopCase{"ArchiveRedirectsToPlainHttp",
                 [](FeedArea& a) {
                   auto sum = a.publish({.version = "1.5.0"}, &a.maker);
                   // The redirect is asked for but its target isn't, so no archive request is
                   // counted. The published file and its digest are right, which leaves the
                   // redirect as the reason for the failure.
                   return Scene{a.feed("1.5.0", a.server->redirect(a.server->url("/Vesk.zip")), sum),
                                {{}, "Couldn't download Vesk 1.5.0."}};
                 }},
        StopCase{"ArchiveTooLarge",
                 [](FeedArea& a) {
                   auto sum = a.publish({.version = "1.5.0"}, &a.maker);
                   // Lowered so that an ordinary test archive is over the limit. The download
                   // fails and leaves neither the archive nor a partial file.
                   a.options.maxArchiveBytes = 1000;
                   return Scene{a.feed("1.5.0", a.server->url("/Vesk.zip"), sum),
                                {{}, "Couldn't download Vesk 1.5.0."}};
                 },
                 true},
        StopCase{"DigestInUpperCase",
                 [](FeedArea& a) {
                   auto sum = a.publish({.version = "1.5.0"}, &a.maker);
                   // Digests are compared as lower-case text, so the right digest in capitals
                   // counts as a mismatch and the archive isn't kept.
                   for (char& c : sum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                   return Scene{a.feed("1.5.0", a.server->url("/Vesk.zip"), sum),
                                {{}, "Vesk 1.5.0 didn't arrive whole."}};
                 },
                 true},
        StopCase{"DigestOfAnotherFile",
                 [](FeedArea& a) {
                   a.publish({.version = "1.5.0"}, &a.maker);
                   // Different notes give this archive different contents, and so a digest that is
                   // well formed but belongs to another file.
                   auto other = a.publish({.version = "1.5.0", .notes = "Other.\n"}, &a.maker, "Other.zip");
                   return Scene{a.feed("1.5.0", a.server->url("/Vesk.zip"), other),
                                {{}, "Vesk 1.5.0 didn't arrive whole."}};
                 },
                 true},
        StopCase{"SignedByAnotherKey",
                 [](FeedArea& a) {
                   auto another = SigningKey::generate();
                   // The digest fits, so the archive counts as whole and stays on disk. The
                   // signature is checked later, while unpacking, and fails there because the area
                   // trusts the maker's key alone.
                   auto sum = a.publish({.version = "1.5.0"}, &*another);
                   return Scene{a.feed("1.5.0", a.server->url("/Vesk.zip"), sum),
                                {{}, "That copy of Vesk wasn't signed by whoever made the one you have."}};
                 },
                 true, false, true},
        // The feed's number names the folder and decides what is offered;
        // the app inside is what gets installed: the two must agree.
        StopCase{"AppInsideIsAnotherVersion",
                 [](FeedArea& a) {
                   auto sum = a.publish({.version = "1.6.0"}, &a.maker);
                   return Scene{a.feed("1.5.0", a.server->url("/Vesk.zip"), sum),
                                {{}, "The feed names Vesk 1.5.0, but its archive holds Vesk 1.6.0."}};
                 },
                 true, false, true},
        StopCase{"AppInsideIsTheSameVersionWrittenLonger",
                 [](FeedArea& a) {
                   auto sum = a.publish({.version = "1.5.0"}, &a.maker);
                   // 1.5 and 1.5.0 are the same version, so the rule that feed and app must agree
                   // is met although the texts differ.
                   return Scene{a.feed("1.5", a.server->url("/Vesk.zip"), sum), {"Vesk 1.5.0 is waiting.\n", {}}};
                 },
                 true, true},
        StopCase{"CraftedArchive",
                 [](FeedArea& a) {
                   // The second entry climbs out of the folder it would be unpacked into. The
                   // digest below is the archive's own, so the download succeeds and it is the
                   // unpacking that has to refuse it.
                   test::craftZip(a.served / "Vesk.zip",
                                  R"({"entries": [{"name": "Vesk.app/Contents/Info.plist", "data": "x"},
                                                  {"name": "../../../../../escaped", "data": "x"}]})");
                   return Scene{a.feed("1.5.0", a.server->url("/Vesk.zip"), *SourceRepo::digest(a.served / "Vesk.zip")),
                                {{}, "Couldn't open Vesk.zip."}};
                 },
                 true, false, true}),
    test::caseName<StopCase>);

// A failed update of the same version is tried again from the archive kept,
// without downloading it again; an archive kept that isn't whole is replaced.
TEST(FeedCheck, FailedUpdateIsRetriedFromTheKeptArchive) {
  FeedArea area;
  auto another = SigningKey::generate();
  auto wrong = area.publish({.version = "1.5.0"}, &*another, "Wrong.zip");
  auto address = area.feed("1.5.0", area.server->url("/Wrong.zip"), wrong);
  ASSERT_FALSE(area.check(address));
  EXPECT_EQ(area.archiveRequests(), 1);
  UpdateStatus failed{.version = "1.5.0", .newRelease = "unknown", .phase = UpdateStatus::Phase::failed, .app = (YourVesk::updates() / "waiting/Vesk.app").string()};
  ASSERT_TRUE(failed.save(UpdateStatus::file()));

  // The maker's release is published in its place: its digest differs from the kept one's.
  auto right = area.publish({.version = "1.5.0"}, &area.maker);
  address = area.feed("1.5.0", area.server->url("/Vesk.zip"), right);
  expectOutcome(area.check(address), {"Vesk 1.5.0 is waiting.\n", {}});
  // One request for the wrong archive and one for its replacement.
  EXPECT_EQ(area.archiveRequests(), 2);
  EXPECT_EQ(SourceRepo::digest(UpdateTools::releaseArchive("1.5.0")), right);

  // Failed again later (say the install failed): the kept archive serves.
  ASSERT_TRUE(failed.save(UpdateStatus::file()));
  // Takes away the app left by the successful check, so the text below has to come from unpacking
  // the archive anew.
  fs::remove_all(UpdateTools::waitingApp());
  expectOutcome(area.check(address), {"Vesk 1.5.0 is waiting.\n", {}});
  EXPECT_EQ(area.archiveRequests(), 2);
  // Three preparations from two downloads: the last one used the file already on disk.
  EXPECT_EQ(area.prepared.size(), 3u);
  EXPECT_EQ(area.prepared.back(), UpdateTools::releaseArchive("1.5.0"));
}

// An unset variable gives no value at all. A set one is handed on without trimming, so the leading
// space in the last value is still there.
TEST(FeedCheck, ConfiguredFeedIsTakenAsItIs) {
  {
    test::ScopedEnv unset{"VESK_UPDATE_FEED", nullptr};
    EXPECT_EQ(UpdateTools::configuredFeed(), std::nullopt);
  }
  test::ScopedEnv empty{"VESK_UPDATE_FEED", ""};
  EXPECT_EQ(UpdateTools::configuredFeed(), "");
  test::ScopedEnv set{"VESK_UPDATE_FEED", " https://example.com/feed.json"};
  EXPECT_EQ(UpdateTools::configuredFeed(), " https://example.com/feed.json");
}

// Over TLS with a certificate made for the test, trusted through the
// options' certificate file: redirects among https addresses are followed,
// one to plain http is refused, and without the trust nothing is read.
TEST(FeedCheck, HttpsWithVerifiedCertificates) {
  test::TempDir certificates;
  auto tls = test::TestCertificate::make(certificates.path());
  FeedArea area(tls);
  test::ReleaseServer plain(area.dir / "plain");
  auto sum = area.publish({.version = "1.5.0"}, &area.maker);
  // The plain server really has the archive, and below the feed too, so a redirect that was
  // followed would succeed and show up in its requests.
  fs::copy_file(area.served / "Vesk.zip", area.dir / "plain/Vesk.zip");
  auto feed = area.feed("1.5.0", area.server->redirect(area.server->url("/Vesk.zip")), sum);

  // No certificate file has been set yet, so the test's own certificate isn't accepted and the
  // feed can't be read.
  auto untrusted = area.check(feed);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(test::errorOf(untrusted).description(), unread(feed));

  area.options.caFile = tls.certificate.string();
  auto toPlainFeed = area.server->redirect(plain.url("/feed.json"));
  std::filesystem::copy_file(area.served / "feed.json", area.dir / "plain/feed.json");
  expectOutcome(area.check(toPlainFeed), {{}, unread(toPlainFeed)});
  EXPECT_TRUE(plain.requests().empty());

  // Written under a name of its own so that feed.json stays as it was for the last check.
  auto toPlainArchive = area.feed("1.5.0", area.server->redirect(plain.url("/Vesk.zip")), sum, {}, "plain-feed.json");
  expectOutcome(area.check(toPlainArchive), {{}, "Couldn't download Vesk 1.5.0."});
  EXPECT_TRUE(plain.requests().empty());

  // Two redirects are followed here, one to the feed and one from the feed's address to the
  // archive, both staying on https.
  expectOutcome(area.check(area.server->redirect(feed)), {"Vesk 1.5.0 is waiting.\n", {}});
  EXPECT_EQ(SourceRepo::digest(UpdateTools::releaseArchive("1.5.0")), sum);
}

}  // namespace
}  // namespace feed_check_test
}  // namespace vesk
