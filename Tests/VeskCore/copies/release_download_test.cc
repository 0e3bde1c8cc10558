/*
 * Runs release downloads against a real local server and checks the result, the target file and
 * the failure kind. Each test has its own temporary folder and server, puts a Vesk.zip in the
 * served folder and asks for it by URL. The server's request log shows what the result alone
 * can't: whether an address was contacted at all. The options passed to the download decide the
 * size limit, whether plain http to this machine is allowed, and which certificate is trusted.
 */
#include "VeskCore/copies/release_download.h"

#include <gtest/gtest.h>

#include <fstream>

#include "VeskCore/copies/source_repo.h"
#include "release_server.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace release_download_test {
namespace {

namespace fs = std::filesystem;
using Kind = ReleaseDownload::Failure::Kind;

// The archive arrives whole, hashed as it was written, or not at all: every
// failure leaves no file behind.
TEST(ReleaseDownload, WholeOrNothing) {
  test::TempDir dir;
  test::ReleaseServer server(dir / "served");
  std::string bytes(300'000, '\0');
  // Varied bytes, so a lost or shifted piece changes the digest: i = 1 gives 7919 >> 3 = 989,
  // stored as 989 - 768 = 221.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  std::ofstream(dir / "served/Vesk.zip", std::ios::binary) << bytes;
  const std::string digest = *SourceRepo::digest(dir / "served/Vesk.zip");

  struct Case {
    const char* name;
    std::string url;
    std::uint64_t limit;
    std::optional<Kind> failure;  // absent: arrives whole
  };
  // The archive's 300,000 bytes fit under 1 << 20 (1,048,576) and exceed 1000. A limit equal to
  // the size still passes, so the limit is inclusive. The /stream/ address separates a size known
  // beforehand from one found out while reading, and the two give different failure kinds.
  const Case cases[] = {
      {"Whole", server.url("/Vesk.zip"), 1 << 20, std::nullopt},
      {"WholeWithoutALength", server.url("/stream/Vesk.zip"), 1 << 20, std::nullopt},
      {"ExactlyTheLimit", server.url("/stream/Vesk.zip"), bytes.size(), std::nullopt},
      {"LargerThanDeclared", server.url("/Vesk.zip"), 1000, Kind::failed},
      {"LargerWithoutALength", server.url("/stream/Vesk.zip"), 1000, Kind::tooLarge},
      {"Missing", server.url("/Other.zip"), 1 << 20, Kind::failed},
      {"RedirectToPlainHttp", server.redirect(server.url("/Vesk.zip")), 1 << 20, Kind::failed},
      {"PlainHttpElsewhere", "http://example.com/Vesk.zip", 1 << 20, Kind::refused},
  };
  for (const auto& c : cases) {
    fs::path to = dir / "area" / c.name;
    fs::create_directories(to.parent_path());
    // An earlier file stands at the target, so success must replace it and a failed transfer must
    // remove it.
    std::ofstream(to) << "left by an earlier try";
    auto downloaded = ReleaseDownload::download(c.url, to, {.maxArchiveBytes = c.limit, .loopbackAllowed = true});
    if (!c.failure) {
      ASSERT_TRUE(downloaded) << c.name << ": " << test::errorOf(downloaded).text;
      EXPECT_EQ(downloaded->sha256, digest) << c.name;
      EXPECT_EQ(downloaded->bytes, bytes.size()) << c.name;
      EXPECT_EQ(SourceRepo::digest(to), digest) << c.name;
      // Exactly 0600, whatever mode the earlier file at this path had.
      EXPECT_EQ(fs::status(to).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
          << c.name;
    } else {
      ASSERT_FALSE(downloaded) << c.name;
      EXPECT_EQ(test::errorOf(downloaded).kind, *c.failure) << c.name;
      // A refused address is turned down before the target is touched, so the earlier file
      // survives; the other failures remove it.
      if (c.failure == Kind::refused) {
        EXPECT_EQ(test::readFile(to), "left by an earlier try") << c.name;
      } else {
        EXPECT_FALSE(fs::exists(to)) << c.name;
      }
    }
  }
  // The redirect was never followed to its plain address.
  int fetched = 0;
  for (const auto& path : server.requests()) fetched += path == "/Vesk.zip";
  // The two are Whole and LargerThanDeclared. Streamed requests are logged under /stream/Vesk.zip,
  // and a followed redirect would make it three.
  EXPECT_EQ(fetched, 2);
}

TEST(ReleaseDownload, UnwritableTargetNamesTheSystemError) {
  test::TempDir dir;
  test::ReleaseServer server(dir / "served");
  std::ofstream(dir / "served/Vesk.zip") << "zip";
  // The folder no-folder doesn't exist and the download doesn't create it, so opening the target
  // fails with the system's ENOENT text.
  auto downloaded =
      ReleaseDownload::download(server.url("/Vesk.zip"), dir / "no-folder/Vesk.zip", {.loopbackAllowed = true});
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(test::errorOf(downloaded).kind, Kind::unwritable);
  EXPECT_NE(test::errorOf(downloaded).text.find("No such file or directory"), std::string::npos) << test::errorOf(downloaded).text;
}

// Plain http to this machine is the caller's to allow, whatever the environment says.
TEST(ReleaseDownload, PlainHttpOnlyWhenTheCallerAllowsIt) {
  test::TempDir dir;
  test::ScopedEnv offscreen{"VESK_DEV_OFFSCREEN", "1"};
  test::ReleaseServer server(dir / "served");
  std::ofstream(dir / "served/Vesk.zip") << "zip";
  auto refused = ReleaseDownload::download(server.url("/Vesk.zip"), dir / "Vesk.zip");
  ASSERT_FALSE(refused);
  EXPECT_EQ(test::errorOf(refused).kind, Kind::refused);
  EXPECT_EQ(ReleaseDownload::readFeed(server.url("/Vesk.zip")), std::nullopt);
  // Both calls were turned down before any connection; a refusal after contact would have left a
  // line in the log.
  EXPECT_TRUE(server.requests().empty());
  // The same address works once allowed, so the refusals above came from the option and not from
  // the server.
  EXPECT_TRUE(ReleaseDownload::download(server.url("/Vesk.zip"), dir / "Vesk.zip", {.loopbackAllowed = true}));
}

// The person's own curl settings never weaken the download: a ~/.curlrc that
// says "insecure" leaves an unknown certificate refused.
TEST(ReleaseDownload, ThePersonsCurlSettingsAreNotRead) {
  test::TempDir dir;
  fs::create_directories(dir / "certificates");
  auto tls = test::TestCertificate::make(dir / "certificates");
  test::ReleaseServer server(dir / "served", tls);
  std::ofstream(dir / "served/Vesk.zip") << "zip";
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  std::ofstream(fs::path(home) / ".curlrc") << "insecure\n";
  auto refused = ReleaseDownload::download(server.url("/Vesk.zip"), dir / "Vesk.zip");
  ASSERT_FALSE(refused);
  // The kind is failed, not refused: https passes the address check, and it is the transfer that
  // stops at the certificate.
  EXPECT_EQ(test::errorOf(refused).kind, Kind::failed);
  EXPECT_FALSE(fs::exists(dir / "Vesk.zip"));
  // Trusted as the caller says, it arrives.
  ReleaseDownload::Options trusted;
  // The certificate is self-signed, so it serves as its own authority. Plain http stays disallowed
  // here, since https to this machine doesn't need that option.
  trusted.caFile = tls.certificate.string();
  EXPECT_TRUE(ReleaseDownload::download(server.url("/Vesk.zip"), dir / "Vesk.zip", trusted));
  fs::remove(fs::path(home) / ".curlrc");
}

}  // namespace
}  // namespace release_download_test
}  // namespace vesk
