// The mirror acts on what it took out, never on what a name held a moment
// before: a save that lands inside a fetch's replace, a listing's emptying
// of a copy or the removal of what the server lost (each held there by the
// step's hook) is kept; a copy with another name is never cut in place; a
// listing past the answer's bound keeps what the mirror has and says so;
// downloads that ended with their app are swept; a kill while a copy is out
// of the mirror hides nothing from the next start.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string_view>

#include "VeskCore/core/uuid.h"
#include "mirror_fixture.h"

namespace vesk {
namespace mirror_windows_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How the editor's save lands: over the file in place, or as a new file
// renamed over it.
enum class Saving { inPlace, byRename };

void editorSave(const std::string& local, const std::string& text, Saving how) {
  if (how == Saving::inPlace) {
    std::ofstream(local, std::ios::trunc) << text;
    return;
  }
  const std::string made = local + ".editor-save";
  std::ofstream(made, std::ios::trunc) << text;
  std::rename(made.c_str(), local.c_str());
}

class MirrorWindowsTest : public test::MirrorTest {
 protected:
  // Connections made from now on save `text` into `target` (a mirror path)
  // when the mirror reaches `step` for `at` (a mirror path), once.
  void saveInside(std::string_view step, std::string at, std::string target, std::string text, Saving how) {
    auto armed = std::make_shared<bool>(true);
    fired_ = std::make_shared<bool>(false);
    adjustOptions_ = [this, wanted = std::string(step), at, target, text, how, armed,
                      fired = fired_](RemoteConnectionOptions& options) {
      options.localRoot = (folder_ / "mirror").string();
      options.mirrorStep = [=](std::string_view name, const std::string& local) {
        if (!*armed || name != wanted || local != at) return;
        *armed = false;
        editorSave(target, text, how);
        *fired = true;
      };
    };
  }
  std::shared_ptr<bool> fired_ = std::make_shared<bool>(false);

  // The editor tells the app of its save; the save is then never lost: the
  // server gets it, or it waits as a save (a conflict with the server's change).
  void expectKept(RemoteConnection& connection, const std::string& mirror, const fs::path& file,
                  const std::string& text) {
    EXPECT_EQ(test::readFile(mirror), text);
    EXPECT_TRUE(pushed(connection, mirror));
    EXPECT_TRUE(test::readFile(file) == text || connection.isSaving(mirror));
    listed(connection);
    EXPECT_EQ(test::readFile(mirror), text);
  }
};

struct Window {
  const char* name;
  Saving how;
};

const Window kSavings[] = {{"saved in place", Saving::inPlace}, {"saved by a rename", Saving::byRename}};

// The server's file changed, and the app fetches it again while the person
// saves the copy: the save lands between the look at the copy and its
// replacement. It stays in the mirror, waits as a save, and nothing of it
// is lost by a listing after.
TEST_F(MirrorWindowsTest, ASaveLandingWhileAFetchReplacesTheCopyIsKept) {
  int n = 0;
  for (const auto& c : kSavings) {
    SCOPED_TRACE(c.name);
    const std::string folder = "f" + std::to_string(n++);
    auto file = write(folder + "/a.txt", "theirs");
    const std::string mirror = (folder_ / "mirror").string() + onServerPath(folder + "/a.txt");
    saveInside("replacing", mirror, mirror, "my edit, saved as the fetch ended", c.how);
    auto connection = mirrored({onServerPath(folder)});
    ASSERT_EQ(connection->map().local(onServerPath(folder + "/a.txt")), mirror);
    *fired_ = false;
    ASSERT_TRUE(fetched(*connection, mirror));
    ASSERT_TRUE(*fired_);
    expectKept(*connection, mirror, file, "my edit, saved as the fetch ended");
    EXPECT_EQ(test::readFile(file), "my edit, saved as the fetch ended");
    connection->disconnect();
  }
}

// A listing turns a closed copy whose server file changed back into a
// placeholder; the person saves it just then. The save is kept, never cut.
TEST_F(MirrorWindowsTest, ASaveLandingWhileAListingEmptiesTheCopyIsKept) {
  int n = 0;
  for (const auto& c : kSavings) {
    SCOPED_TRACE(c.name);
    const std::string folder = "e" + std::to_string(n++);
    auto file = write(folder + "/a.txt", "first");
    const std::string mirror = (folder_ / "mirror").string() + onServerPath(folder + "/a.txt");
    saveInside("emptying", mirror, mirror, "my edit, saved as the listing came", c.how);
    auto connection = mirrored({onServerPath(folder)});
    ASSERT_TRUE(fetched(*connection, mirror));
    *fired_ = false;
    std::ofstream(file) << "second, on the server";
    setTime(file, 1700000001000);
    listed(*connection);
    ASSERT_TRUE(*fired_);
    expectKept(*connection, mirror, file, "my edit, saved as the listing came");
    connection->disconnect();
  }
}

// A folder the server no longer has is taken out of the mirror before it
// is judged: a save into a file in it that lands just then keeps the file
// and its folder.
TEST_F(MirrorWindowsTest, ASaveLandingWhileAFolderIsRemovedIsKept) {
  int n = 0;
  for (const auto& c : kSavings) {
    SCOPED_TRACE(c.name);
    const std::string folder = "g" + std::to_string(n++);
    auto file = write(folder + "/d/a.txt", "theirs");
    const std::string mirrorFolder = (folder_ / "mirror").string() + onServerPath(folder + "/d");
    const std::string mirror = mirrorFolder + "/a.txt";
    saveInside("removing", mirrorFolder, mirror, "my edit, saved as the folder went", c.how);
    auto connection = mirrored({onServerPath(folder)});
    ASSERT_TRUE(fetched(*connection, mirror));
    *fired_ = false;
    fs::remove_all(home() / folder / "d");
    connection->refresh({onServerPath(folder + "/d")});
    ASSERT_TRUE(test::eventually([&] { return *fired_; }));
    expectKept(*connection, mirror, file, "my edit, saved as the folder went");
    connection->disconnect();
  }
}

// A fetched copy with a second name (the person linked it elsewhere) that
// a listing turns back into a placeholder: the mirror's name becomes the
// placeholder, the other name keeps its bytes.
TEST_F(MirrorWindowsTest, ACopyWithAnotherNameIsNeverCutInPlace) {
  auto file = write("h/a.txt", "first");
  adjustOptions_ = [this](RemoteConnectionOptions& options) { options.localRoot = (folder_ / "mirror").string(); };
  auto connection = mirrored({onServerPath("h")});
  const std::string mirror = local(connection, "h/a.txt");
  ASSERT_TRUE(fetched(*connection, mirror));
  const fs::path other = folder_ / "the person's other name.txt";
  ASSERT_EQ(::link(mirror.c_str(), other.c_str()), 0);
  std::ofstream(file) << "second, on the server";
  setTime(file, 1700000001000);
  listed(*connection);
  EXPECT_EQ(fs::file_size(mirror), 0u);
  EXPECT_EQ(timeOf(mirror), 1700000001000);
  EXPECT_EQ(test::readFile(other), "first");
  connection->disconnect();
}

// A root whose listing would pass what an answer may hold (a small bound
// here): the remote program stops within it, the mirror keeps what it had
// and places what came, removes nothing, and the app hears of the cut.
TEST_F(MirrorWindowsTest, AListingPastTheAnswersBoundKeepsTheMirrorAndSaysSo) {
  const std::string longName(120, 'n');
  for (int i = 0; i < 600; ++i) write("big/" + longName + std::to_string(i), "x");
  adjustOptions_ = [this](RemoteConnectionOptions& options) {
    options.localRoot = (folder_ / "mirror").string();
    options.answerLimit = 64 << 10;
  };
  auto connection = readyMirror();
  std::vector<std::string> cut;
  std::mutex cutLock;
  connection->setOnListingCut([&](const std::string& root) {
    std::lock_guard guard(cutLock);
    cut.push_back(root);
  });
  // A file the mirror has from before, which this listing may not reach.
  const std::string kept = connection->map().local(onServerPath("big/" + longName + "599"));
  fs::create_directories(fs::path(kept).parent_path());
  std::ofstream(kept) << "";
  connection->setRoots({onServerPath("big")}, {});
  listed(*connection);
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard guard(cutLock);
    return !cut.empty();
  }));
  {
    std::lock_guard guard(cutLock);
    EXPECT_EQ(cut.front(), onServerPath("big"));
  }
  std::size_t placed = 0;
  for (const auto& entry : fs::directory_iterator(connection->map().local(onServerPath("big")))) {
    (void)entry;
    ++placed;
  }
  EXPECT_GT(placed, 100u);
  EXPECT_LT(placed, 600u);
  EXPECT_TRUE(fs::exists(kept));
  connection->disconnect();
}

// A download cut by its app's end stays beside the mirror until a later
// fetch sweeps it: one that nobody holds goes, one a running download holds
// (locked) stays, and what else lies there stays too. So with the kept
// copies a large download writes over (a spare's name), and with the places
// of take-outs: only one nobody holds, found by a note that reads, is taken.
TEST_F(MirrorWindowsTest, DownloadsLeftByAnEndedAppAreSweptByTheNextFetch) {
  auto file = write("k/a.txt", "theirs");
  adjustOptions_ = [this](RemoteConnectionOptions& options) { options.localRoot = (folder_ / "mirror").string(); };
  auto connection = mirrored({onServerPath("k")});
  const fs::path downloads = folder_ / "mirror.downloads";
  fs::create_directories(downloads);
  const fs::path ended = downloads / newUUID(), running = downloads / newUUID(), aside = downloads / "aside-kept";
  const fs::path endedSpare = downloads / ("spare-" + newUUID()), keptSpare = downloads / ("spare-" + newUUID()),
                 notSpare = downloads / "spare-kept";
  for (const auto& path : {ended, running, aside, endedSpare, keptSpare, notSpare}) {
    std::ofstream(path) << "part of a download";
  }
  const int held = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const int heldSpare = ::open(keptSpare.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(heldSpare, 0);
  ASSERT_EQ(::flock(heldSpare, LOCK_EX), 0);
  // Places of take-outs: one whose taker ended holding a download's bytes
  // goes; one a running take-out holds, and those whose note names no place
  // to put anything, stay whole.
  const std::string download = "the bytes of a finished download";
  std::ofstream(downloads / "probe") << download;
  const std::string downloadLine =
      std::to_string(download.size()) + " " + MirrorFiles::digest((downloads / "probe").string()).value_or("");
  fs::remove(downloads / "probe");
  struct Place {
    const char* name;
    std::string note;
    bool locked;
    bool stays;
  } places[] = {
      {"a download its taker left", "vesk-aside\n" + downloadLine + "\n" + onServerPath("k/a.txt"), false, false},
      {"a download a running take-out holds", "vesk-aside\n" + downloadLine + "\n" + onServerPath("k/a.txt"), true,
       true},
      {"a note of another kind", "not a note\n-\n" + onServerPath("k/a.txt"), false, true},
      {"a path that climbs", "vesk-aside\n-\n" + onServerPath("k/../../a.txt"), false, true},
      {"a digest that is none", "vesk-aside\n5 abc\n" + onServerPath("k/a.txt"), false, true},
  };
  std::vector<fs::path> placed;
  std::vector<int> locks;
  for (const auto& p : places) {
    const fs::path folder = downloads / ("aside-" + newUUID());
    fs::create_directories(folder);
    std::ofstream(folder / "where") << p.note;
    std::ofstream(folder / "entry") << (p.stays && !p.locked ? "the person's" : download);
    placed.push_back(folder);
    if (!p.locked) continue;
    locks.push_back(::open((folder / "where").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(locks.back(), LOCK_EX), 0);
  }
  ASSERT_TRUE(fetched(*connection, local(connection, "k/a.txt")));
  EXPECT_EQ(test::readFile(local(connection, "k/a.txt")), "theirs");
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(aside));
  EXPECT_FALSE(fs::exists(endedSpare));
  EXPECT_TRUE(fs::exists(keptSpare));
  EXPECT_TRUE(fs::exists(notSpare));
  for (std::size_t i = 0; i < std::size(places); ++i) {
    SCOPED_TRACE(places[i].name);
    EXPECT_EQ(fs::exists(placed[i] / "entry"), places[i].stays);
    EXPECT_EQ(fs::exists(placed[i]), places[i].stays);
  }
  for (int lock : locks) ::close(lock);
  ::close(held);
  ::close(heldSpare);
  connection->disconnect();
}

// The copy taken out holds an edit and goes back; while it is judged, the
// person's newest save lands in place on what took its place (the
// placeholder of a listing, the download of a fetch), each step held by its
// hook. That save is the newest: it stays at the name, whole.
TEST_F(MirrorWindowsTest, ASaveInPlaceOnWhatTookTheCopysPlaceStaysAtTheName) {
  struct Case {
    const char* name;
    const char* takeOut;  // the step at which the copy is taken out
  } cases[] = {
      {"on the placeholder of a listing", "emptying"},
      {"on the download of a fetch", "replacing"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "w" + std::to_string(n++);
    auto file = write(folder + "/a.txt", "first");
    const std::string mirror = (folder_ / "mirror").string() + onServerPath(folder + "/a.txt");
    // 0: waiting for the take-out; 1: the edit is on the copy; 2: the newest save landed.
    auto stage = std::make_shared<int>(0);
    adjustOptions_ = [this, mirror, stage, takeOut = std::string(c.takeOut)](RemoteConnectionOptions& options) {
      options.localRoot = (folder_ / "mirror").string();
      options.mirrorStep = [=](std::string_view name, const std::string& local) {
        if (local != mirror) return;
        if (*stage == 0 && name == takeOut) {
          editorSave(mirror, "my edit", Saving::byRename);
          *stage = 1;
        } else if (*stage == 1 && name == "judging") {
          editorSave(mirror, "my newest save", Saving::inPlace);
          *stage = 2;
        }
      };
    };
    auto connection = mirrored({onServerPath(folder)});
    ASSERT_TRUE(fetched(*connection, mirror));
    if (std::string_view(c.takeOut) == "emptying") {
      std::ofstream(file) << "second, on the server";
      setTime(file, 1700000001000);
      listed(*connection);
    }
    ASSERT_EQ(*stage, 2);
    expectKept(*connection, mirror, file, "my newest save");
    connection->disconnect();
  }
}


// The entries a take-out left beside the mirror.
std::vector<std::string> asideEntries(const fs::path& downloads) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(downloads, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("aside-")) found.push_back(name);
  }
  return found;
}

// The disk beside a mirror root as it is now, copied to another root: what
// a kill at this moment would leave for the next start (no lock outlives it).
void copyAsKilled(const std::string& root, const std::string& to) {
  const auto how = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  for (const char* suffix : {"", ".downloads", ".pending-saves.json", ".pending-saves.journal"}) {
    std::error_code error;
    if (fs::exists(root + suffix, error)) fs::copy(root + suffix, to + suffix, how);
  }
}

// The app is killed while a copy is out of the mirror (the disk copied as
// it is at the hook of the step), the person's edit saved into the copy just
// before it was taken out. The next start puts the edit back at its name,
// to be sent or held, and sweeps what was only the mirror's own (a
// download set aside before it took the copy's place); nothing stays aside.
TEST_F(MirrorWindowsTest, AKillWhileACopyIsOutOfTheMirrorHidesNothingFromTheNextStart) {
  enum class Trigger { fetch, serverChanged, serverRemoved };
  struct Case {
    const char* name;
    Trigger trigger;
    const char* saveAt;  // the step before which the edit lands
    const char* killAt;      // the step at which the app ends
    const char* savedSince;  // a newer save at the name before the next start, if any
  } cases[] = {
      {"the download set aside before it replaces the copy", Trigger::fetch, "replacing", "replacing", nullptr},
      {"the copy a fetch replaced", Trigger::fetch, "replacing", "judging", nullptr},
      {"the copy a listing emptied", Trigger::serverChanged, "emptying", "judging", nullptr},
      {"the copy the server no longer has", Trigger::serverRemoved, "removing", "judging", nullptr},
      {"the copy the server no longer has, a newer save at its name since", Trigger::serverRemoved, "removing",
       "judging", "my newer save"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "x" + std::to_string(n++);
    const std::string root = (folder_ / ("mirror-" + folder)).string();
    const std::string killedRoot = (folder_ / ("killed-" + folder)).string();
    auto file = write(folder + "/a.txt", "theirs");
    const std::string mirror = root + onServerPath(folder + "/a.txt");
    auto killed = std::make_shared<bool>(false);
    adjustOptions_ = [&, killed, saved = std::make_shared<bool>(false)](RemoteConnectionOptions& options) {
      options.localRoot = root;
      options.mirrorStep = [=, &c](std::string_view name, const std::string& local) {
        if (local != mirror || *killed) return;
        if (!*saved && name == c.saveAt) {
          editorSave(mirror, "my edit", Saving::byRename);
          *saved = true;
        }
        if (*saved && name == c.killAt) {
          copyAsKilled(root, killedRoot);
          *killed = true;
        }
      };
    };
    {
      auto connection = mirrored({onServerPath(folder)});
      (void)fetched(*connection, mirror);
      if (c.trigger == Trigger::serverChanged) {
        std::ofstream(file) << "second, on the server";
        setTime(file, 1700000001000);
        listed(*connection);
      } else if (c.trigger == Trigger::serverRemoved) {
        fs::remove(file);
        connection->refresh({onServerPath(folder + "/a.txt")});
      }
      ASSERT_TRUE(test::eventually([&] { return *killed; })) << "never at " << c.killAt;
      connection->disconnect();
    }

    const std::string next = killedRoot + onServerPath(folder + "/a.txt");
    if (c.savedSince) std::ofstream(next) << c.savedSince;
    const std::string atName = c.savedSince ? c.savedSince : "my edit";
    adjustOptions_ = [&](RemoteConnectionOptions& options) { options.localRoot = killedRoot; };
    auto connection = mirrored({onServerPath(folder)});
    EXPECT_EQ(test::readFile(next), atName);
    EXPECT_TRUE(pushed(*connection, next));
    EXPECT_TRUE(test::readFile(file) == atName || connection->isSaving(next));
    listed(*connection);
    EXPECT_EQ(test::readFile(next), atName);
    if (c.savedSince) {
      // The edit taken out is kept beside the newer save, held for the person.
      std::vector<std::string> kept;
      for (const auto& entry : fs::directory_iterator(fs::path(next).parent_path())) {
        if (entry.path().filename().string().starts_with("a.txt.kept-")) kept.push_back(entry.path().string());
      }
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(test::readFile(kept.front()), "my edit");
      EXPECT_TRUE(connection->isSaving(kept.front()));
    }
    EXPECT_EQ(asideEntries(killedRoot + ".downloads"), std::vector<std::string>{});
    connection->disconnect();
  }
}

}  // namespace
}  // namespace mirror_windows_test
}  // namespace vesk
