/*
 * Checks how InstallPlace judges whether an app can be updated where it stands, and the texts it
 * gives when it can't. The tests build real folders and mounts, ask for the problem with an app's
 * path, and compare its kind, the path it blames and whether moving the app would help. Conditions
 * that need another mount table or user are set up in a child process, so the test process keeps
 * its own. Such a child reports by exit code: 0 for success, 77 for a skip, others for a failed
 * check.
 */
#include "VeskCore/copies/install_place.h"

#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include "support/lacking.h"
#include "support/forked.h"
#include "support/temp_dir.h"

namespace vesk {
namespace install_place_test {
namespace {

namespace fs = std::filesystem;
using Kind = InstallPlace::Problem::Kind;

// The folder here is writable, so the AppTranslocation part of the path alone must be enough to
// name the problem.
TEST(InstallPlace, TranslocatedEvenOnAWritableVolume) {
  test::TempDir dir;
  fs::create_directories(dir / "AppTranslocation/X/d/Vesk.app");
  auto found = InstallPlace::problem((dir / "AppTranslocation/X/d/Vesk.app").string());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, Kind::translocated);
  EXPECT_TRUE(found->isMovable());
  EXPECT_EQ(found->shown(), "Updates can't go where it's running now.");
  EXPECT_EQ(found->english(),
            "Vesk is running from a disk image or a read-only place, where it can't be updated. Move it to "
            "Applications first.");
  fs::create_directories(dir / "Applications/Vesk.app");
  EXPECT_EQ(InstallPlace::problem((dir / "Applications/Vesk.app").string()), std::nullopt);
}

// A read-only mount of our own, in a mount namespace of a child's own.
TEST(InstallPlace, ReadOnlyVolume) {
  test::TempDir dir;
  auto mountPoint = dir / "volume";
  fs::create_directories(mountPoint);
  int outcome = test::inChild([&] {
    // Making the mounts private first keeps the tmpfs below from spreading back to the parent's
    // namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, nullptr) != 0) {
      return 77;
    }
    std::error_code error;
    // The app folder has to be made before the remount, because nothing can be created on the
    // volume afterwards.
    fs::create_directories(mountPoint / "Vesk.app", error);
    if (error || ::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 77;
    auto found = InstallPlace::problem((mountPoint / "Vesk.app").string());
    return found && found->kind == Kind::readOnly && found->isMovable() ? 0 : 1;
  });
  if (outcome == 77) VESK_SKIP_LACKING(::vesk::test::Lacking::mountNamespaces) << "no mount namespace can be made here";
  EXPECT_EQ(outcome, 0);
}

TEST(InstallPlace, UnwritableFolderOrApp) {
  test::TempDir dir;
  // Lets the other user pass through the temporary folder; otherwise the folders inside couldn't
  // be reached at all.
  fs::permissions(dir.path(), fs::perms(0755));
  for (const char* folder : {"locked", "open", "fine"}) fs::create_directories(dir / folder / "Vesk.app");
  fs::permissions(dir / "locked", fs::perms(0555));
  fs::permissions(dir / "locked/Vesk.app", fs::perms(0777));
  fs::permissions(dir / "open", fs::perms(0777));
  fs::permissions(dir / "open/Vesk.app", fs::perms(0555));
  fs::permissions(dir / "fine", fs::perms(0777));
  fs::permissions(dir / "fine/Vesk.app", fs::perms(0777));

  int outcome = test::inChild([&] {
    // Permission bits don't hold root back, so the checks have to run as an ordinary user to mean
    // anything.
    if (!test::becomeNobody()) return 77;
    auto locked = InstallPlace::problem((dir / "locked/Vesk.app").string());
    // The app itself is writable here, so the blame falls on the folder around it; in the open
    // folder below it is the other way round.
    if (!locked || locked->kind != Kind::notWritable || locked->path != (dir / "locked").string()) return 1;
    if (locked->isMovable()) return 2;
    auto open = InstallPlace::problem((dir / "open/Vesk.app").string());
    if (!open || open->kind != Kind::notWritable || open->path != (dir / "open/Vesk.app").string()) return 3;
    return InstallPlace::problem((dir / "fine/Vesk.app").string()) ? 4 : 0;
  });
  if (outcome == 77) VESK_SKIP_LACKING(::vesk::test::Lacking::anotherUser) << "can\'t run as another user";
  EXPECT_EQ(outcome, 0);
}

TEST(InstallPlace, TextsOfAnUnwritablePlace) {
  std::string home = std::getenv("HOME");
  InstallPlace::Problem inHome{Kind::notWritable, home + "/Apps"};
  EXPECT_EQ(inHome.shown(), "Vesk can't change ~/Apps.");
  EXPECT_EQ(inHome.english(), "Vesk can't change " + home + "/Apps, so it can't update itself there.");
  // Shares the home folder's leading text without lying inside it: for /home/x this is
  // /home/xother/Apps, which must not be shortened to a tilde.
  InstallPlace::Problem beside{Kind::notWritable, home + "other/Apps"};
  EXPECT_EQ(beside.shown(), "Vesk can't change " + home + "other/Apps.");
  EXPECT_EQ((InstallPlace::Problem{Kind::notWritable, "/Applications"}.shown()), "Vesk can't change /Applications.");
}

TEST(InstallPlace, SameVolume) {
  test::TempDir dir;
  fs::create_directories(dir / "a");
  EXPECT_TRUE(InstallPlace::sameVolume(dir.path().string(), (dir / "a").string()));
  EXPECT_FALSE(InstallPlace::sameVolume(dir.path().string(), (dir / "missing").string()));
  // On Linux /proc is a file system of its own, so it differs from the temporary folder's.
  EXPECT_FALSE(InstallPlace::sameVolume(dir.path().string(), "/proc"));
}

}  // namespace
}  // namespace install_place_test
}  // namespace vesk
