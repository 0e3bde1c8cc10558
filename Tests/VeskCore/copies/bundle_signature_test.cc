#include "VeskCore/copies/bundle_signature.h"

#include <functional>

#include <gtest/gtest.h>

#include "VeskCore/copies/signature_check.h"
#include "bundle_fixture.h"
#include "case_name.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace bundle_signature_test {
namespace {

namespace fs = std::filesystem;
using BundleSignature::Problem;
using BundleSignature::SigningKey;
using BundleSignature::Trust;
using Kind = Problem::Kind;

SigningKey newKey() { return *SigningKey::generate(); }

struct Signed {
  test::TempDir dir;
  SigningKey key = newKey();
  fs::path app = dir / "Vesk.app";

  Signed() {
    test::makeBundle(app);
    fs::create_symlink("../Resources/release-notes.txt", app / "Contents/MacOS/notes");
    fs::create_directories(app / "Contents/PlugIns");  // an empty folder
    EXPECT_TRUE(BundleSignature::sign(app, key));
  }
};

TEST(BundleSignature, AGoodSignatureNamesItsSigner) {
  Signed bundle;
  EXPECT_EQ(BundleSignature::verify(bundle.app), bundle.key.publicKey());
  EXPECT_EQ(BundleSignature::signer(bundle.app), bundle.key.publicKey());
  EXPECT_EQ(bundle.key.publicKey().size(), 64u);
  // The manifest names every file, the signature's own files aside.
  std::string manifest = test::readFile(BundleSignature::manifestFile(bundle.app));
  for (const char* name : {"Contents/Info.plist", "Contents/MacOS/Vesk", "Contents/Resources/source.tar.gz",
                           "Contents/Resources/release-notes.txt", "Contents/MacOS/notes"}) {
    EXPECT_NE(manifest.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(manifest.find("_CodeSignature"), std::string::npos);
}

struct Tampering {
  const char* name;
  std::function<void(const fs::path& app, const SigningKey& key)> change;
  Kind kind;
  const char* path;
};

class BundleSignatureRefuses : public testing::TestWithParam<Tampering> {};

TEST_P(BundleSignatureRefuses, WhatChangedAfterSigning) {
  Signed bundle;
  GetParam().change(bundle.app, bundle.key);
  auto checked = BundleSignature::verify(bundle.app);
  ASSERT_FALSE(checked);
  EXPECT_EQ(test::errorOf(checked).kind, GetParam().kind) << test::errorOf(checked).description();
  EXPECT_EQ(test::errorOf(checked).path, GetParam().path);
}

void append(const fs::path& file, const std::string& text) {
  auto old = test::readFile(file);
  fs::remove(file);
  FILE* out = std::fopen(file.c_str(), "wb");
  std::fputs((old + text).c_str(), out);
  std::fclose(out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BundleSignatureRefuses,
    testing::Values(
        Tampering{"changedFile",
                  [](const fs::path& app, const SigningKey&) { append(app / "Contents/Resources/release-notes.txt", "!"); },
                  Kind::changedFile, "Contents/Resources/release-notes.txt"},
        Tampering{"executableFlag",
                  [](const fs::path& app, const SigningKey&) {
                    fs::permissions(app / "Contents/MacOS/Vesk", fs::perms(0644));
                  },
                  Kind::changedFile, "Contents/MacOS/Vesk"},
        Tampering{"linkRetargeted",
                  [](const fs::path& app, const SigningKey&) {
                    fs::remove(app / "Contents/MacOS/notes");
                    fs::create_symlink("Vesk", app / "Contents/MacOS/notes");
                  },
                  Kind::changedFile, "Contents/MacOS/notes"},
        Tampering{"extraFile",
                  [](const fs::path& app, const SigningKey&) { append(app / "Contents/Resources/plugin.dylib", "x"); },
                  Kind::extraFile, "Contents/Resources/plugin.dylib"},
        Tampering{"extraFileBesideTheSignature",
                  [](const fs::path& app, const SigningKey&) { append(app / "Contents/_CodeSignature/more", "x"); },
                  Kind::extraFile, "Contents/_CodeSignature/more"},
        Tampering{"missingFile",
                  [](const fs::path& app, const SigningKey&) { fs::remove(app / "Contents/Resources/source.tar.gz"); },
                  Kind::missingFile, "Contents/Resources/source.tar.gz"},
        Tampering{"unsigned",
                  [](const fs::path& app, const SigningKey&) { fs::remove_all(app / "Contents/_CodeSignature"); },
                  Kind::notSigned, ""},
        Tampering{"signatureRemoved",
                  [](const fs::path& app, const SigningKey&) { fs::remove(BundleSignature::signatureFile(app)); },
                  Kind::notSigned, ""},
        Tampering{"manifestEditedToMatch",
                  [](const fs::path& app, const SigningKey&) {
                    auto manifest = BundleSignature::manifestFile(app);
                    std::string text = test::readFile(manifest);
                    auto at = text.find("\"executable\" : true");
                    text.replace(at, 19, "\"executable\" : false");
                    fs::remove(manifest);
                    append(manifest, text);
                    fs::permissions(app / "Contents/MacOS/Vesk", fs::perms(0644));
                  },
                  Kind::badSignature, ""},
        Tampering{"signerSwappedInTheManifest",
                  [](const fs::path& app, const SigningKey& key) {
                    auto manifest = BundleSignature::manifestFile(app);
                    std::string text = test::readFile(manifest);
                    text.replace(text.find(key.publicKey()), 64, newKey().publicKey());
                    fs::remove(manifest);
                    append(manifest, text);
                  },
                  Kind::badSignature, ""},
        Tampering{"emptyFolderAdded",
                  [](const fs::path& app, const SigningKey&) { fs::create_directories(app / "Contents/Frameworks"); },
                  Kind::extraFile, "Contents/Frameworks"},
        Tampering{"emptyFolderRemoved",
                  [](const fs::path& app, const SigningKey&) { fs::remove(app / "Contents/PlugIns"); },
                  Kind::missingFile, "Contents/PlugIns"},
        Tampering{"setuid",
                  [](const fs::path& app, const SigningKey&) {
                    fs::permissions(app / "Contents/MacOS/Vesk", fs::perms(04755));
                  },
                  Kind::unsupportedFile, "Contents/MacOS/Vesk"},
        Tampering{"setgid",
                  [](const fs::path& app, const SigningKey&) {
                    fs::permissions(app / "Contents/MacOS/Vesk", fs::perms(02755));
                  },
                  Kind::unsupportedFile, "Contents/MacOS/Vesk"},
        Tampering{"worldWritableFile",
                  [](const fs::path& app, const SigningKey&) {
                    fs::permissions(app / "Contents/Info.plist", fs::perms(0666));
                  },
                  Kind::unsupportedFile, "Contents/Info.plist"},
        Tampering{"worldWritableFolder",
                  [](const fs::path& app, const SigningKey&) {
                    fs::permissions(app / "Contents/Resources", fs::perms(0777));
                  },
                  Kind::unsupportedFile, "Contents/Resources"},
        Tampering{"worldWritableBundle",
                  [](const fs::path& app, const SigningKey&) { fs::permissions(app, fs::perms(01777)); },
                  Kind::unsupportedFile, "."},
        // The manifest of the first format names no folders: rewritten so and
        // signed by the same key, it still isn't enough.
        Tampering{"firstFormatManifest",
                  [](const fs::path& app, const SigningKey& key) {
                    auto manifest = BundleSignature::manifestFile(app);
                    std::string text = test::readFile(manifest);
                    text.replace(text.find("\"format\" : 2"), 12, "\"format\" : 1");
                    fs::remove(manifest);
                    append(manifest, text);
                    fs::remove(BundleSignature::signatureFile(app));
                    append(BundleSignature::signatureFile(app), key.sign(text) + "\n");
                  },
                  Kind::unreadable, ""},
        Tampering{"linkChainLeadingOut",
                  [](const fs::path& app, const SigningKey&) {
                    fs::create_symlink("../..", app / "Contents/MacOS/up");
                    fs::create_symlink("up/../../../etc", app / "Contents/MacOS/esc");
                  },
                  Kind::unsupportedFile, "Contents/MacOS/esc"},
        Tampering{"groupWritableFile",
                  [](const fs::path& app, const SigningKey&) {
                    fs::permissions(app / "Contents/Info.plist", fs::perms(0664));
                  },
                  Kind::unsupportedFile, "Contents/Info.plist"},
        Tampering{"groupWritableFolder",
                  [](const fs::path& app, const SigningKey&) {
                    fs::permissions(app / "Contents/Resources", fs::perms(0775));
                  },
                  Kind::unsupportedFile, "Contents/Resources"},
        // Every execute bit is signed, not only the owner's.
        Tampering{"runnableByOthers",
                  [](const fs::path& app, const SigningKey&) {
                    fs::permissions(app / "Contents/Resources/release-notes.txt", fs::perms(0645));
                  },
                  Kind::changedFile, "Contents/Resources/release-notes.txt"},
        Tampering{"runnableByTheGroupNoLonger",
                  [](const fs::path& app, const SigningKey&) {
                    fs::permissions(app / "Contents/MacOS/Vesk", fs::perms(0705));
                  },
                  Kind::changedFile, "Contents/MacOS/Vesk"},
        // The signature's folder: a link to a copy of it elsewhere (a manifest
        // read from outside the bundle), or writable by others.
        Tampering{"signatureFolderALinkOut",
                  [](const fs::path& app, const SigningKey&) {
                    const fs::path folder = app / "Contents/_CodeSignature";
                    fs::copy(folder, app.parent_path() / "elsewhere", fs::copy_options::recursive);
                    fs::remove_all(folder);
                    fs::create_symlink(app.parent_path() / "elsewhere", folder);
                  },
                  Kind::unsupportedFile, "Contents/_CodeSignature"},
        Tampering{"signatureFolderWritable",
                  [](const fs::path& app, const SigningKey&) {
                    fs::permissions(app / "Contents/_CodeSignature", fs::perms(0777));
                  },
                  Kind::unsupportedFile, "Contents/_CodeSignature"},
        Tampering{"manifestALink",
                  [](const fs::path& app, const SigningKey&) {
                    const fs::path manifest = BundleSignature::manifestFile(app);
                    fs::copy(manifest, app.parent_path() / "manifest.json");
                    fs::remove(manifest);
                    fs::create_symlink(app.parent_path() / "manifest.json", manifest);
                  },
                  Kind::unsupportedFile, "Contents/_CodeSignature/manifest.json"},
        // Named twice, the last naming would win: signed so, it is refused.
        Tampering{"pathNamedTwice",
                  [](const fs::path& app, const SigningKey& key) {
                    auto manifest = BundleSignature::manifestFile(app);
                    std::string text = test::readFile(manifest);
                    const std::string files = "\"files\" : {";
                    text.insert(text.find(files) + files.size(),
                                "\n    \"Contents/MacOS/Vesk\" : { \"executable\" : false, \"sha256\" : \"00\" },");
                    fs::remove(manifest);
                    append(manifest, text);
                    fs::remove(BundleSignature::signatureFile(app));
                    append(BundleSignature::signatureFile(app), key.sign(text) + "\n");
                  },
                  Kind::unreadable, ""},
        Tampering{"folderNamedTwice",
                  [](const fs::path& app, const SigningKey& key) {
                    auto manifest = BundleSignature::manifestFile(app);
                    std::string text = test::readFile(manifest);
                    const std::string folders = "\"folders\" : [";
                    text.insert(text.find(folders) + folders.size(), "\n    \"Contents\",");
                    fs::remove(manifest);
                    append(manifest, text);
                    fs::remove(BundleSignature::signatureFile(app));
                    append(BundleSignature::signatureFile(app), key.sign(text) + "\n");
                  },
                  Kind::unreadable, ""},
        Tampering{"garbledManifest",
                  [](const fs::path& app, const SigningKey&) {
                    fs::remove(BundleSignature::manifestFile(app));
                    append(BundleSignature::manifestFile(app), "{\"format\":2}");
                  },
                  Kind::unreadable, ""}),
    test::caseName<Tampering>);

TEST(BundleSignature, LinksLeavingTheBundleCannotBeSigned) {
  for (const char* destination : {"/etc/passwd", "../../../../outside", "../../../Vesk.app.evil"}) {
    test::TempDir dir;
    test::makeBundle(dir / "Vesk.app");
    fs::create_symlink(destination, dir / "Vesk.app/Contents/MacOS/escape");
    auto made = BundleSignature::sign(dir / "Vesk.app", newKey());
    ASSERT_FALSE(made) << destination;
    EXPECT_EQ(test::errorOf(made), (Problem{Kind::unsupportedFile, "Contents/MacOS/escape"})) << destination;
  }
  // Each link of a chain looks inside on its own; followed through the
  // bundle's own links, the last one leads out.
  test::TempDir dir;
  test::makeBundle(dir / "Vesk.app");
  fs::create_directories(dir / "Vesk.app/Contents/d");
  fs::create_symlink("../..", dir / "Vesk.app/Contents/d/up");
  fs::create_symlink("up/../../../etc", dir / "Vesk.app/Contents/d/esc");
  auto made = BundleSignature::sign(dir / "Vesk.app", newKey());
  ASSERT_FALSE(made);
  EXPECT_EQ(test::errorOf(made), (Problem{Kind::unsupportedFile, "Contents/d/esc"}));
  // A chain that stays inside is signed.
  fs::remove(dir / "Vesk.app/Contents/d/esc");
  fs::create_symlink("up/Contents/MacOS/Vesk", dir / "Vesk.app/Contents/d/tool");
  EXPECT_TRUE(BundleSignature::sign(dir / "Vesk.app", newKey()));
  EXPECT_TRUE(BundleSignature::verify(dir / "Vesk.app"));
}

TEST(BundleSignature, RiskyModesCannotBeSigned) {
  for (auto [path, mode] : {std::pair{"Contents/MacOS/Vesk", 04755}, std::pair{"Contents/MacOS/Vesk", 02755},
                            std::pair{"Contents/Info.plist", 0646}, std::pair{"Contents/Resources", 01777}}) {
    test::TempDir dir;
    test::makeBundle(dir / "Vesk.app");
    fs::permissions(dir / "Vesk.app" / path, fs::perms(mode));
    auto made = BundleSignature::sign(dir / "Vesk.app", newKey());
    ASSERT_FALSE(made) << path << " " << mode;
    EXPECT_EQ(test::errorOf(made), (Problem{Kind::unsupportedFile, path}));
  }
}

TEST(BundleSignature, KeysReadBackFromPEM) {
  auto key = newKey();
  auto again = SigningKey::fromPEM(key.pem());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->publicKey(), key.publicKey());
  EXPECT_TRUE(BundleSignature::holds(key.publicKey(), "bytes", again->sign("bytes")));
  EXPECT_FALSE(BundleSignature::holds(key.publicKey(), "other bytes", again->sign("bytes")));
  EXPECT_FALSE(SigningKey::fromPEM("-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n"));
}

TEST(SigningCheck, DesignatedRequirementIsTheSameSigner) {
  Signed bundle;
  EXPECT_TRUE(SigningCheck::meetsDesignatedRequirement(bundle.app, bundle.app));

  test::TempDir dir;
  test::makeBundle(dir / "Unsigned.app");
  EXPECT_FALSE(SigningCheck::meetsDesignatedRequirement(dir / "Unsigned.app", dir / "Unsigned.app"));
  EXPECT_FALSE(SigningCheck::meetsDesignatedRequirement(bundle.app, dir / "Unsigned.app"));
  test::makeBundle(dir / "Other.app");
  ASSERT_TRUE(BundleSignature::sign(dir / "Other.app", newKey()));
  EXPECT_FALSE(SigningCheck::meetsDesignatedRequirement(bundle.app, dir / "Other.app"));
}

// The installed app and the new one, each signed by one of three keys (or
// not at all), checked with a trust that holds the first two.
struct CheckCase {
  const char* name;
  int installedSigner;  // 0: unsigned, 1 and 2: trusted keys, 3: a key nobody trusts
  int newSigner;
  bool newChanged;      // a file of the new app changed after signing
  bool anySigner;       // the developer override
  const char* failure;  // nullptr: accepted
};

constexpr const char* kNotSigned = "That copy of Vesk isn't signed properly.";
constexpr const char* kUnreadable = "Can't read the signature of the Vesk that's installed.";
constexpr const char* kOther = "That copy of Vesk wasn't signed by whoever made the one you have.";

class CheckSignature : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckSignature, DecidesFailingClosed) {
  const auto& c = GetParam();
  static const SigningKey keys[] = {newKey(), newKey(), newKey()};
  test::TempDir dir;
  auto installed = dir / "Applications/Vesk.app", fresh = dir / "update/Vesk.app";
  test::makeBundle(installed);
  test::makeBundle(fresh, test::BundleSpec{.version = "1.5"});
  if (c.installedSigner > 0) {
    ASSERT_TRUE(BundleSignature::sign(installed, keys[c.installedSigner - 1]));
  }
  if (c.newSigner > 0) {
    ASSERT_TRUE(BundleSignature::sign(fresh, keys[c.newSigner - 1]));
  }
  if (c.newChanged) append(fresh / "Contents/Info.plist", "\n");
  Trust trust{{keys[0].publicKey(), keys[1].publicKey()}, c.anySigner};

  auto checked = UpdateTools::checkSignature(fresh, installed, trust);
  if (c.failure) {
    ASSERT_FALSE(checked);
    EXPECT_EQ(test::errorOf(checked), ChangeFailure(c.failure));
  } else {
    EXPECT_TRUE(checked) << test::errorOf(checked).description();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckSignature,
                         testing::Values(CheckCase{"sameTrustedSigner", 1, 1, false, false, nullptr},
                                         CheckCase{"newUnsigned", 1, 0, false, false, kNotSigned},
                                         CheckCase{"newChanged", 1, 1, true, false, kNotSigned},
                                         CheckCase{"installedUnsigned", 0, 1, false, false, kUnreadable},
                                         CheckCase{"newByAnUntrustedKey", 1, 3, false, false, kOther},
                                         CheckCase{"bothByAnUntrustedKey", 3, 3, false, false, kOther},
                                         CheckCase{"twoTrustedButDifferentSigners", 2, 1, false, false, kOther},
                                         CheckCase{"overrideLetsUnsignedIn", 0, 0, false, true, nullptr},
                                         CheckCase{"overrideLetsAnySignerIn", 1, 3, false, true, nullptr},
                                         CheckCase{"overrideNeverLetsAChangedAppIn", 1, 1, true, true, kNotSigned}),
                         test::caseName<CheckCase>);

// A build made without a release key trusts no one: it says so, rather than
// blaming the copy's signer.
TEST(CheckSignature, ABuildWithoutAReleaseKeySaysItCantCheck) {
  auto key = newKey();
  test::TempDir dir;
  auto installed = dir / "Applications/Vesk.app", fresh = dir / "update/Vesk.app";
  test::makeBundle(installed);
  test::makeBundle(fresh, test::BundleSpec{.version = "1.5"});
  ASSERT_TRUE(BundleSignature::sign(installed, key));
  ASSERT_TRUE(BundleSignature::sign(fresh, key));
  auto refused = UpdateTools::checkSignature(fresh, installed, Trust{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(test::errorOf(refused).description(),
            "This build of Vesk can't check updates, because it was built without a release key.");
  if (BundleSignature::releaseKey().empty()) {
    EXPECT_EQ(test::errorOf(UpdateTools::checkSignature(fresh, installed)), test::errorOf(refused));
  }
  EXPECT_TRUE(UpdateTools::checkSignature(fresh, installed, Trust{{key.publicKey()}, false}));
}

// The library trusts the release key built in and nothing its environment
// names: only a development build of the program adds to it.
TEST(SignatureTrust, OnlyTheBuildsOwnKeyWhateverTheEnvironment) {
  auto key = newKey();
  test::ScopedEnv developer("VESK_DEV_SIGNING_KEY", key.publicKey().c_str());
  test::ScopedEnv any("VESK_DEV_ALLOW_ANY_SIGNER", "1");
  auto trust = Trust::release();
  EXPECT_FALSE(trust.anySigner);
  EXPECT_FALSE(trust.trusts(key.publicKey()));
  EXPECT_EQ(trust.keys, BundleSignature::releaseKey().empty() ? std::vector<std::string>{}
                                                              : std::vector<std::string>{BundleSignature::releaseKey()});
  EXPECT_TRUE((Trust{{key.publicKey()}, false}.trusts(key.publicKey())));
  EXPECT_FALSE((Trust{{"not hex"}, false}.trusts("not hex")));
}

}  // namespace
}  // namespace bundle_signature_test
}  // namespace vesk
