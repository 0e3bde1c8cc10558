/*
 * Decides which releases may take the place of the installed app, and checks what is left on disk
 * afterwards. The first tests call checkRelease on bundles made and signed on the spot; the later
 * ones go through unpackRelease, which takes a zip or an app folder and leaves an accepted app in
 * the waiting folder. VESK_HOME points the support folder into a temporary directory, so a
 * ReleaseArea must exist before YourVesk's paths are used. Refusals are compared by their full
 * wording, so a release turned down for the wrong reason fails its test.
 */
#include "VeskCore/copies/release_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "VeskCore/copies/bundle_info.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/l10n.h"
#include "case_name.h"
#include "release_fixture.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace release_checks_test {
namespace {

namespace fs = std::filesystem;
using BundleSignature::SigningKey;
using test::AppSpec;

// A support folder of its own and an installed app, 1.4.0 build 7, signed by the maker.
struct ReleaseArea {
  // The order of the members matters: home and installed are built from dir, and trust from the
  // maker's key.
  test::TempDir dir;
  test::ScopedEnv home{"VESK_HOME", (dir / "support").c_str()};
  SigningKey maker = *SigningKey::generate();
  // Accepts the maker's key alone; the flag is the one that anySigner turns on further down.
  BundleSignature::Trust trust{{maker.publicKey()}, false};
  fs::path installed = dir / "Applications/Vesk.app";

  ReleaseArea() { test::makeApp(installed, AppSpec{.version = "1.4.0", .build = "7"}, &maker); }

  // Names of what lies directly in the updates folder, or nothing if the folder doesn't exist yet.
  // They are sorted because a directory iterator promises no order. A result of just "waiting"
  // shows that nothing used during unpacking was left behind.
  std::vector<std::string> updateEntries() const {
    std::vector<std::string> names;
    if (!fs::exists(YourVesk::updates())) return names;
    for (const auto& entry : fs::directory_iterator(YourVesk::updates())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

enum class Signed { byMaker, byAnother, no };

struct CheckCase {
  const char* name;
  AppSpec app;
  std::string expected;  // empty: the check passes
  Signed signedBy = Signed::byMaker;
};

class ReleaseCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(ReleaseCheck, DecidesWhetherTheNewAppMayReplaceTheInstalledOne) {
  const auto& c = GetParam();
  ReleaseArea area;
  SigningKey another = *SigningKey::generate();
  // A null signer leaves the app unsigned, while `another` gives it a signature that holds but
  // whose key is not in area.trust. The two are refused with different words.
  const SigningKey* signer = c.signedBy == Signed::byMaker ? &area.maker
                             : c.signedBy == Signed::byAnother ? &another
                                                               : nullptr;
  fs::path newApp = area.dir / "new/Vesk.app";
  test::makeApp(newApp, c.app, signer);
  auto checked = UpdateTools::checkRelease(newApp, area.installed, area.trust);
  if (c.expected.empty()) {
    // The message is built only when the expectation fails, so errorOf is not called on a result
    // that holds no error.
    EXPECT_TRUE(checked) << test::errorOf(checked).description();
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(test::errorOf(checked).description(), c.expected);
  }
}

// Shared by several refusals: no version, no executable, an app folder that is a link, a link
// leading out of the bundle, and a release with no app at its top.
const std::string kNotVesk = "That isn't a copy of Vesk.";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseCheck,
    testing::Values(
        CheckCase{"NewerVersion", {.version = "1.5.0"}, ""},
        CheckCase{"TenIsNewerThanNine", {.version = "1.10"}, ""},
        CheckCase{"NewerBuildOfTheSameVersion", {.version = "1.4.0", .build = "8"}, ""},
        CheckCase{"ShortSpellingOfTheSameVersion", {.version = "1.4", .build = "8"}, ""},
        CheckCase{"NoVersion", {.version = std::nullopt}, kNotVesk},
        CheckCase{"NoExecutable", {.version = "1.5.0", .executable = false}, kNotVesk},
        CheckCase{"OtherIdentifier",
                  {.version = "1.5.0", .identifier = "com.example.other"},
                  "That isn't a copy of this Vesk."},
        CheckCase{"MissingIdentifier",
                  {.version = "1.5.0", .identifier = std::nullopt},
                  "That isn't a copy of this Vesk."},
        CheckCase{"SameVersionAndBuild",
                  {.version = "1.4.0", .build = "7"},
                  "That copy of Vesk 1.4.0 isn't newer than the 1.4.0 you have."},
        CheckCase{"SameVersionWithoutBuild",
                  {.version = "1.4.0"},
                  "That copy of Vesk 1.4.0 isn't newer than the 1.4.0 you have."},
        CheckCase{"OlderVersion",
                  {.version = "1.3.9", .build = "99"},
                  "That copy of Vesk 1.3.9 isn't newer than the 1.4.0 you have."},
        CheckCase{"VersionThatIsNoVersion",
                  {.version = "next"},
                  "That copy of Vesk next isn't newer than the 1.4.0 you have."},
        CheckCase{"Unsigned", {.version = "1.5.0"}, "That copy of Vesk isn't signed properly.", Signed::no},
        CheckCase{"SignedByAnotherKey",
                  {.version = "1.5.0"},
                  "That copy of Vesk wasn't signed by whoever made the one you have.",
                  Signed::byAnother}),
    test::caseName<CheckCase>);

TEST(ReleaseCheckInstalled, UnreadableInstalledAppAndChangedNewApp) {
  ReleaseArea area;
  fs::path newApp = area.dir / "new/Vesk.app";
  test::makeApp(newApp, AppSpec{.version = "1.5.0"}, &area.maker);

  // The new app would pass by itself, but with no installed app there is no version or identifier
  // to hold it against, so the answer is a refusal.
  auto noInstalled = UpdateTools::checkRelease(newApp, area.dir / "nowhere/Vesk.app", area.trust);
  ASSERT_FALSE(noInstalled);
  EXPECT_EQ(test::errorOf(noInstalled).description(),
            "Can't find the Vesk that's installed, so there's nothing to compare this with.");

  // A file changed after signing: the signature no longer holds.
  std::ofstream(newApp / "Contents/MacOS/Vesk", std::ios::app) << "rm -rf ~\n";
  auto changed = UpdateTools::checkRelease(newApp, area.installed, area.trust);
  ASSERT_FALSE(changed);
  EXPECT_EQ(test::errorOf(changed).description(), "That copy of Vesk isn't signed properly.");

  // An app whose folder is a link is not taken, nor one with a link leading out.
  fs::path linked = area.dir / "linked/Vesk.app";
  fs::create_directories(linked.parent_path());
  // The link points at the app that was just changed, yet the answer is kNotVesk and not the
  // signature message, so the link is refused before the signature is reported on.
  fs::create_directory_symlink(newApp, linked);
  EXPECT_EQ(test::errorOf(UpdateTools::checkRelease(linked, area.installed, area.trust)).description(), kNotVesk);
  fs::path leaking = area.dir / "leaking/Vesk.app";
  test::makeApp(leaking, AppSpec{.version = "1.5.0"});
  // Added after makeApp, since the link is the one thing that should be wrong with this bundle.
  fs::create_symlink("/etc", leaking / "Contents/Resources/etc");
  // Names no key and sets the flag, so the refusal can't come from the maker's key being absent.
  BundleSignature::Trust anySigner{{}, true};
  EXPECT_EQ(test::errorOf(UpdateTools::checkRelease(leaking, area.installed, anySigner)).description(), kNotVesk);
}

TEST(ReleaseUnpack, ZipOfANewerAppWaitsAndIncomingIsRemoved) {
  ReleaseArea area;
  fs::path app = area.dir / "release/Vesk.app";
  test::makeApp(app, AppSpec{.version = "1.5.0", .notes = "Tabs.\n"}, &area.maker);
  // A relative link that stays inside the bundle is allowed, unlike the one to /etc above. It has
  // to come through the zip as a link and not as a copy of the notes.
  fs::create_symlink("Resources/release-notes.txt", app / "Contents/notes-link");
  // The link changed the bundle after makeApp had signed it, so it must be signed again before it
  // is zipped.
  ASSERT_TRUE(BundleSignature::sign(app, area.maker));
  fs::path zip = area.dir / "release/Vesk.zip";
  test::zipApp(app, zip);

  auto waiting = UpdateTools::unpackRelease(zip, area.installed, {.trust = area.trust});
  ASSERT_TRUE(waiting) << test::errorOf(waiting).description();
  EXPECT_EQ(*waiting, UpdateTools::waitingApp());
  // Pins the place on disk as well, so moving the waiting app to another folder shows up here even
  // if waitingApp follows the move.
  EXPECT_EQ(*waiting, area.dir / "support/your-vesk/updates/waiting/Vesk.app");
  EXPECT_EQ(BundleInfo::version(*waiting), "1.5.0");
  EXPECT_TRUE(fs::is_symlink(*waiting / "Contents/notes-link"));
  EXPECT_EQ(UpdateTools::notesInside(*waiting), "Tabs.");
  EXPECT_EQ(area.updateEntries(), std::vector<std::string>{"waiting"});

  // A later release replaces the app waiting.
  fs::path later = area.dir / "later/Vesk.app";
  // This release is an app folder and not a zip, so the test covers both ways in. The app already
  // waiting must be replaced, not merged with or kept.
  test::makeApp(later, AppSpec{.version = "1.6.0"}, &area.maker);
  ASSERT_TRUE(UpdateTools::unpackRelease(later, area.installed, {.trust = area.trust}));
  EXPECT_EQ(BundleInfo::version(UpdateTools::waitingApp()), "1.6.0");
  EXPECT_EQ(area.updateEntries(), std::vector<std::string>{"waiting"});
}

struct RefusedCase {
  const char* name;
  std::string file;    // the release's name in the release folder
  // A make_zip.py layout; empty: a signed app made from `app`, zipped or
  // copied; "garbage": bytes that aren't a zip; "missing": no file at all.
  std::string layout;
  std::string expected;
  // Newer than the installed app by default, so an ordinary case isn't refused for its version. It
  // is used only when layout is empty, which is why cases with a layout can pass {} here.
  AppSpec app = {.version = "1.5.0"};
  // The limits the tool itself uses, unless a case narrows them so that a small zip can exceed
  // them.
  PluginArchive::Limits limits = UpdateTools::kReleaseArchiveLimits;
};

class ReleaseRefused : public testing::TestWithParam<RefusedCase> {};

// Nothing is written outside the incoming folder, which is then removed, and
// the app already waiting stays.
TEST_P(ReleaseRefused, LeavesTheWaitingAppAndNothingElse) {
  const auto& c = GetParam();
  ReleaseArea area;
  fs::path waiting = area.dir / "older/Vesk.app";
  test::makeApp(waiting, AppSpec{.version = "1.4.1"}, &area.maker);
  // 1.4.1 is neither the installed version nor that of any release tried here, so finding it
  // afterwards proves the waiting app was not replaced.
  ASSERT_TRUE(UpdateTools::unpackRelease(waiting, area.installed, {.trust = area.trust}));

  fs::path release = area.dir / "release" / c.file;
  if (c.layout.empty()) {
    fs::path app = area.dir / "app/Vesk.app";
    test::makeApp(app, c.app, &area.maker);
    // Both spellings get a real zip here, though unpackRelease unpacks only the lower-case one.
    // The copied .ZIP is then a plain file where an app folder is needed, hence kNotVesk.
    if (c.file.ends_with(".zip") || c.file.ends_with(".ZIP")) {
      test::zipApp(app, release);
    } else {
      fs::create_directories(release.parent_path());
      fs::copy(app, release, fs::copy_options::recursive);
    }
  } else if (c.layout == "garbage") {
    fs::create_directories(release.parent_path());
    std::ofstream(release) << "not a zip";
  } else if (c.layout != "missing") {
    fs::create_directories(release.parent_path());
    test::craftZip(release, c.layout);
  }
  // Must exist before unpacking, so that an entry climbing out would have somewhere to land and be
  // noticed. From a folder directly inside support/your-vesk/updates, four steps up lead to
  // area.dir, which is where ../../../../outside points.
  fs::create_directories(area.dir / "outside");

  auto refused = UpdateTools::unpackRelease(release, area.installed, {.trust = area.trust, .limits = c.limits});
  ASSERT_FALSE(refused);
  EXPECT_EQ(test::errorOf(refused).description(), c.expected);
  EXPECT_EQ(BundleInfo::version(UpdateTools::waitingApp()), "1.4.1");
  // The folder used for unpacking must be gone after a refusal too, whether the zip failed to open
  // or the app inside was turned down.
  EXPECT_EQ(area.updateEntries(), std::vector<std::string>{"waiting"});
  EXPECT_TRUE(fs::is_empty(area.dir / "outside"));
}

// The message carries the release's file name, so it fits only the cases whose file is Vesk.zip.
const std::string kOpen = "Couldn't open Vesk.zip.";

// The limits are passed by small margins: 20 files against 10 entries, and 4096 declared bytes
// against 1024. LongerThanDeclared keeps the usual limits and claims 10 bytes for 100000, so the
// declared size can't be relied on and the real length has to be caught. In EntryUnderALink the
// link comes first, so the later file would be written through it. NotNewer is a sound zip refused
// only once its app is looked at.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseRefused,
    testing::Values(
        RefusedCase{"UpperCaseZipIsCopiedNotUnpacked", "Vesk.ZIP", "", kNotVesk},
        RefusedCase{"NotNewer", "Vesk.zip", "", "That copy of Vesk 1.4.0 isn't newer than the 1.4.0 you have.",
                    {.version = "1.4.0"}},
        RefusedCase{"NotAZip", "Vesk.zip", "garbage", kOpen},
        RefusedCase{"NoAppAtTheTop", "Vesk.zip",
                    R"({"entries": [{"name": "Other.app/Contents/Info.plist", "data": "x"}]})", kNotVesk},
        RefusedCase{"AppIsALink", "Vesk.zip",
                    R"({"entries": [{"name": "Real.app/Contents/MacOS/Vesk", "data": "x", "mode": 493},
                                    {"name": "Vesk.app", "link": "Real.app"}]})",
                    kNotVesk},
        RefusedCase{"ClimbingOut", "Vesk.zip",
                    R"({"entries": [{"name": "Vesk.app/Contents/Info.plist", "data": "x"},
                                    {"name": "../../../../outside/escaped", "data": "x"}]})",
                    kOpen},
        RefusedCase{"AbsoluteName", "Vesk.zip",
                    R"({"entries": [{"name": "/tmp/escaped-by-release", "data": "x"}]})", kOpen},
        RefusedCase{"LinkLeadingOut", "Vesk.zip",
                    R"({"entries": [{"name": "Vesk.app/Contents/Info.plist", "data": "x"},
                                    {"name": "Vesk.app/Contents/up", "link": "../../../../outside"}]})",
                    kOpen},
        RefusedCase{"EntryUnderALink", "Vesk.zip",
                    R"({"entries": [{"name": "Vesk.app/Contents", "link": "Resources"},
                                    {"name": "Vesk.app/Contents/escaped", "data": "x"}]})",
                    kOpen},
        RefusedCase{"TooManyEntries", "Vesk.zip", R"({"files": 20})", kOpen, {}, {.entries = 10, .bytes = 1 << 20}},
        RefusedCase{"DeclaresTooMuch", "Vesk.zip", R"({"entries": [{"name": "Vesk.app/big", "zeros": 4096}]})", kOpen,
                    {}, {.entries = 100, .bytes = 1024}},
        RefusedCase{"LongerThanDeclared", "Vesk.zip",
                    R"({"entries": [{"name": "Vesk.app/big", "zeros": 100000, "declare": 10}]})", kOpen},
        RefusedCase{"MissingCopy", "Vesk.app", "missing", "Couldn't copy Vesk.app."}),
    test::caseName<RefusedCase>);

TEST(ReleaseNotes, TrimmedCutAndBlankIgnored) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // absent: no notes file
    std::optional<std::string> expected;
  };
  // The accented e is two code points but one character as seen, so it is the four thousandth and
  // must stay whole. All the b's after it are cut.
  std::string tooLong = std::string(3999, 'a') + "e\xCC\x81" + std::string(100, 'b');
  // Only the outer blank space goes; the line break between the two sentences stays. In NotUTF8 a
  // lone E9 byte makes the entire file count as no notes, rather than just that byte being
  // dropped.
  const Case cases[] = {
      {"Plain", "\n  Faster start.\nFewer crashes.\n\n", "Faster start.\nFewer crashes."},
      {"CutToFourThousandCharacters", tooLong, std::string(3999, 'a') + "e\xCC\x81"},
      {"BlankLinesOnly", "\n \n\t\r\n", std::nullopt},
      {"Empty", "", std::nullopt},
      {"NotUTF8", "caf\xE9\n", std::nullopt},
      {"Missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so notes written for one can't be found by the next.
    test::TempDir dir;
    fs::path app = dir / "Vesk.app";
    fs::create_directories(app / "Contents/Resources");
    // Binary mode writes the bytes exactly as given. With no content the Resources folder is still
    // there and only the file is absent.
    if (c.file) std::ofstream(app / "Contents/Resources" / UpdateTools::notesFile, std::ios::binary) << *c.file;
    // Compares optionals, so a blank file must give no notes at all; an empty string would fail.
    EXPECT_EQ(UpdateTools::notesInside(app), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace release_checks_test
}  // namespace vesk
