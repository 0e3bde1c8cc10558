/*
 * Checks how server paths map to a local mirror folder and back, and how a registry finds the
 * connection that owns a mirror path. The path map cases use made-up folders such as /m/host,
 * which the tests do not create. The mirror cases cover the folder name derived from a destination
 * and the root taken from the environment. The registry cases register connections without
 * connecting them, then look them up by path and by destination.
 */
#include <gtest/gtest.h>

#include "VeskCore/core/remote_path_map.h"
#include "VeskCore/remote/remote_registry.h"
#include "support/temp_dir.h"

namespace vesk {
namespace remote_paths_test {
namespace {

TEST(RemotePathMapTest, Lexical) {
  // A ".." at the root has nothing to remove and vanishes. In "../x/../../y" the first ".." does
  // nothing, x is added and removed again, the last ".." does nothing, and /y is left.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},       {"/", "/"},         {"a/b", "/a/b"},        {"/a/./b/../c/", "/a/c"},
      {"/../x", "/x"}, {"//a//b", "/a/b"}, {"../x/../../y", "/y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(RemotePathMap::lexical(in), out) << in;
}

TEST(RemotePathMapTest, ClimbingLooksAtWholeComponents) {
  for (const char* path : {"/a/../b", "./a", "/a/.", ".."}) EXPECT_TRUE(RemotePathMap::climbs(path)) << path;
  // Dots inside a longer name are ordinary characters: "..." and "a..b" are real file names, so a
  // search for ".." in the text would be wrong.
  for (const char* path : {"/a/.../b", "/a..b", "/.hidden", "/a/b"}) EXPECT_FALSE(RemotePathMap::climbs(path)) << path;
}

TEST(RemotePathMapTest, MirrorAndServerPaths) {
  RemotePathMap map{"host", "/m/host"};
  EXPECT_EQ(map.local("/"), "/m/host");
  EXPECT_EQ(map.local("/home/u/x"), "/m/host/home/u/x");
  EXPECT_EQ(map.local("/a/../b"), "/m/host/a/b");  // dropped, not resolved
  // A path without a leading slash is taken from the server's root.
  EXPECT_EQ(map.local("a/b"), "/m/host/a/b");

  EXPECT_EQ(map.remote("/m/host"), "/");
  EXPECT_EQ(map.remote("/m/host/"), "/");
  EXPECT_EQ(map.remote("/m/host/a/b"), "/a/b");
  // "/m/hostile" starts with the text "/m/host", so the match has to end at a component boundary.
  EXPECT_EQ(map.remote("/m/hostile/a"), std::nullopt);
  // Going back is stricter than local(): a climbing path is refused, not shortened, even where it
  // would stay inside the mirror.
  EXPECT_EQ(map.remote("/m/host/a/../b"), std::nullopt);
  EXPECT_EQ(map.remote("/elsewhere/x"), std::nullopt);
  EXPECT_EQ(map.local(*map.remote("/m/host/a/b")), "/m/host/a/b");

  EXPECT_TRUE(map.contains("/m/host"));
  EXPECT_TRUE(map.contains("/m/host/a"));
  EXPECT_FALSE(map.contains("/m/hostile"));
  EXPECT_FALSE(map.contains("/m/host/a/../../x"));

  // In running text the root is cut wherever a slash follows it, so "/m/host/src/a.c:" becomes
  // "/src/a.c:".
  EXPECT_EQ(map.remoteText("error in /m/host/src/a.c: and /m/host/b"), "error in /src/a.c: and /b");
  // Without that slash the root stays as it is, both alone and as the start of a longer name.
  EXPECT_EQ(map.remoteText("/m/host alone, /m/hostile/x"), "/m/host alone, /m/hostile/x");
}

TEST(RemoteMirrorTest, FolderNamesOfDestinations) {
  struct Case {
    const char* name;
    std::string destination;
    std::string mapped;  // empty: the destination is its own key
  };
  const Case cases[] = {
      {"plain", "build01", ""},
      {"dashes dots underscores", "web-1.example_org", ""},
      {"accented letters", "s\xc3\xa9rveur", ""},
      {"user and host", "ann@box", "ann_box"},
      {"scheme and port", "ssh://box:2222", "ssh___box_2222"},
      {"space", "my box", "my_box"},
      {"invalid UTF-8", "a\xff", "a_"},
      // Never the mirror root itself or its parent.
      {"dot", ".", "."},
      {"dot dot", "..", ".."},
  };
  for (const auto& c : cases) {
    std::string key = RemoteMirror::key(c.destination);
    if (c.mapped.empty()) {
      EXPECT_EQ(key, c.destination) << c.name;
    } else {
      // Nine more characters are a dash and eight hex digits: "ann_box" has 7, so its key has 16.
      ASSERT_EQ(key.size(), c.mapped.size() + 9) << c.name;
      EXPECT_EQ(key.substr(0, c.mapped.size() + 1), c.mapped + "-") << c.name;
      EXPECT_EQ(key.substr(c.mapped.size() + 1).find_first_not_of("0123456789abcdef"), std::string::npos) << c.name;
    }
  }
  // An at sign and a colon in the same place map alike, and still get different folders.
  EXPECT_NE(RemoteMirror::key("a@b"), RemoteMirror::key("a:b"));
}

TEST(RemoteMirrorTest, RootFollowsVeskHome) {
  test::TempDir dir;
  {
    test::ScopedEnv home("VESK_HOME", dir.path().c_str());
    EXPECT_EQ(RemoteMirror::root(), (dir / "Remote.noindex").string());
    EXPECT_EQ(RemoteMirror::localRoot("ann@box"),
              (dir / "Remote.noindex").string() + "/" + RemoteMirror::key("ann@box"));
  }
  // A variable that is set but empty counts as not set, so the root falls back to the cache folder
  // under HOME, which this test needs to be set.
  test::ScopedEnv empty("VESK_HOME", "");
  EXPECT_EQ(RemoteMirror::root(), std::string(getenv("HOME")) + "/Library/Caches/Vesk/Remote.noindex");
}

// Fills in just what the registry tests look at. The destination is the registry's key, and the
// local root decides which mirror paths the connection owns.
std::shared_ptr<RemoteConnection> connectionAt(const std::string& destination, const std::string& localRoot) {
  RemoteConnectionOptions options;
  options.destination = destination;
  options.controlPath = "/nonexistent/s-" + destination;
  options.localRoot = localRoot;
  return RemoteConnection::create(options);
}

TEST(RemoteRegistryTest, ConnectionOwningAMirrorPath) {
  RemoteRegistry registry("/m");
  EXPECT_EQ(registry.connection("/m/host/x"), nullptr);
  auto connection = connectionAt("host", "/m/host");
  registry.registerConnection(connection);
  EXPECT_EQ(registry.connection("/m/host"), connection);
  EXPECT_EQ(registry.connectionForLocal("/m/host/a/b"), connection);
  EXPECT_EQ(registry.connection("/m/hostile"), nullptr);
  EXPECT_EQ(registry.connection("/m/host/a/../b"), nullptr);
  // Even a harmless "." is refused: lookups expect a path that is already plain and do not tidy it
  // first.
  EXPECT_EQ(registry.connection("/m/host/./a"), nullptr);
  EXPECT_EQ(registry.connection("/n/host"), nullptr);
  EXPECT_EQ(registry.connectionTo("host"), connection);

  EXPECT_EQ(registry.displayPath("/m/host"), "/");
  EXPECT_EQ(registry.displayPath("/m/host/a/b"), "/a/b");
  // A path that no connection can translate is shown unchanged.
  EXPECT_EQ(registry.displayPath("/m/host/a/../b"), "/m/host/a/../b");
  EXPECT_EQ(registry.displayPath("/home/me/x"), "/home/me/x");
  EXPECT_FALSE(registry.isRemote("/m"));
  // This asks about the place, not the owner: a path below the root is remote even with no
  // connection there, while the root itself is not.
  EXPECT_TRUE(registry.isRemote("/m/anything"));
  EXPECT_FALSE(registry.isRemote("/mx"));

  // Same destination: the newer connection replaces the older.
  auto newer = connectionAt("host", "/m/host");
  registry.registerConnection(newer);
  EXPECT_EQ(registry.connection("/m/host/a"), newer);
  // An unknown destination leaves the others registered.
  registry.unregister("unknown");
  EXPECT_EQ(registry.connectionTo("host"), newer);
  registry.unregister("host");
  // The replaced connection does not come back once the newer one is gone.
  EXPECT_EQ(registry.connection("/m/host"), nullptr);
  EXPECT_EQ(registry.connectionTo("host"), nullptr);
}

TEST(RemoteRegistryTest, TwoServersKeepTheirOwnPaths) {
  RemoteRegistry registry("/m");
  auto first = connectionAt("a", "/m/a");
  auto second = connectionAt("ab", "/m/ab");
  registry.registerConnection(first);
  registry.registerConnection(second);
  // One root is a textual prefix of the other, so matching by text alone could hand /m/ab/x to the
  // first server.
  EXPECT_EQ(registry.connection("/m/a/x"), first);
  EXPECT_EQ(registry.connection("/m/ab/x"), second);
  EXPECT_EQ(registry.connection("/m/abc"), nullptr);
}

}  // namespace
}  // namespace remote_paths_test
}  // namespace vesk
