// update_check make DIR MEGABYTES: an installed app (1.4.0) at DIR/installed
//   and a release (1.5.0) holding MEGABYTES of incompressible files, both
//   signed by a new key (its public key in DIR/key), the release zipped by
//   the zip program into DIR/served/Vesk.zip; prints the archive's SHA-256.
// update_check check FEED INSTALLED [unpack]: the feed check of FEED against
//   the app INSTALLED, from an empty update area: reads the feed, downloads
//   the archive and checks its digest; with "unpack" also unpacks it and
//   checks the app and its signature, trusting the key VESK_DEV_SIGNING_KEY
//   names (this tool, not the library, reads it); the feed may be plain
//   http on 127.0.0.1. Prints the check's text.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VeskCore/copies/bundle_signature.h"
#include "VeskCore/copies/feed_check.h"
#include "VeskCore/copies/release_checks.h"
#include "VeskCore/copies/source_repo.h"
#include "VeskCore/copies/tool.h"
#include "VeskCore/copies/your_vesk.h"

namespace fs = std::filesystem;

namespace {

void writeApp(const fs::path& app, const std::string& version) {
  fs::create_directories(app / "Contents/MacOS");
  fs::create_directories(app / "Contents/Resources");
  std::ofstream(app / "Contents/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      << "<key>CFBundleIdentifier</key><string>com.example.vesk</string>"
      << "<key>CFBundleShortVersionString</key><string>" << version << "</string>"
      << "</dict></plist>\n";
  std::ofstream(app / "Contents/MacOS/Vesk") << "#!/bin/sh\n";
  fs::permissions(app / "Contents/MacOS/Vesk", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  std::ofstream(app / "Contents/Resources/release-notes.txt") << "Version " << version << ".\n";
}

// Bytes deflate can't shrink: a release is mostly compressed images and code.
void writeNoise(const fs::path& file, std::size_t bytes, std::uint64_t seed) {
  std::vector<std::uint64_t> block(1 << 17);
  std::ofstream out(file, std::ios::binary);
  for (std::size_t written = 0; written < bytes;) {
    for (auto& word : block) {
      seed += 0x9E3779B97F4A7C15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      word = z ^ (z >> 31);
    }
    std::size_t count = std::min(bytes - written, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(count));
    written += count;
  }
}

int make(const fs::path& dir, std::size_t megabytes) {
  fs::remove_all(dir);
  auto key = vesk::BundleSignature::SigningKey::generate();
  if (!key) return 1;
  writeApp(dir / "installed/Vesk.app", "1.4.0");
  fs::path release = dir / "release/Vesk.app";
  writeApp(release, "1.5.0");
  for (std::size_t i = 0; i * 10 < megabytes; ++i) {
    writeNoise(release / ("Contents/Resources/data-" + std::to_string(i) + ".bin"),
               std::min<std::size_t>(10, megabytes - i * 10) << 20, i + 1);
  }
  if (!vesk::BundleSignature::sign(dir / "installed/Vesk.app", *key) || !vesk::BundleSignature::sign(release, *key)) {
    return 1;
  }
  std::ofstream(dir / "key") << key->publicKey();
  fs::create_directories(dir / "served");
  vesk::Tool::Options options;
  options.directory = (dir / "release").string();
  auto zipped =
      vesk::Tool::run("/usr/bin/zip", {"-q", "-r", "-y", "-X", (dir / "served/Vesk.zip").string(), "Vesk.app"}, options);
  if (!zipped.ok()) {
    std::fprintf(stderr, "%s", zipped.output.c_str());
    return 1;
  }
  std::printf("%s\n", vesk::SourceRepo::digest(dir / "served/Vesk.zip")->c_str());
  return 0;
}

int check(const std::string& feed, const fs::path& installed, bool unpack) {
  std::error_code ignored;
  fs::remove_all(vesk::YourVesk::updates(), ignored);
  vesk::UpdateTools::FeedCheckServices services{
      [&]() -> tl::expected<vesk::CopyState, vesk::ChangeFailure> {
        vesk::CopyState facts;
        facts.plainPath = installed.string();
        facts.plainVersion = "1.4.0";
        return facts;
      },
      [&](const fs::path& archive, const std::string& version) -> tl::expected<std::string, vesk::ChangeFailure> {
        if (!unpack) return archive.string() + " arrived whole\n";
        vesk::BundleSignature::Trust trust;
        if (const char* key = std::getenv("VESK_DEV_SIGNING_KEY")) trust.keys.emplace_back(key);
        auto waiting = vesk::UpdateTools::unpackRelease(archive, installed, {.trust = trust, .version = version});
        if (!waiting) return tl::unexpected(waiting.error());
        return waiting->string() + " is waiting\n";
      }};
  vesk::ReleaseDownload::Options options;
  options.loopbackAllowed = true;  // the benchmark's own server on 127.0.0.1
  auto checked = vesk::UpdateTools::checkFeed(feed, services, options);
  if (!checked) {
    std::fprintf(stderr, "%s\n", checked.error().description().c_str());
    return 1;
  }
  std::fputs(checked->c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 4) return make(argv[2], std::stoul(argv[3]));
  if (mode == "check" && (argc == 4 || (argc == 5 && std::string(argv[4]) == "unpack"))) {
    return check(argv[2], argv[3], argc == 5);
  }
  std::fprintf(stderr, "usage: update_check make DIR MEGABYTES | check FEED INSTALLED [unpack]\n");
  return 2;
}
