/*
 * Checks the path map on plain strings, then a registry with a single connection built straight
 * from such a map. The map supplies both the destination used for removal and the root used for
 * lookups.
 */
#include "VeskCore/remote/remote_registry.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(RemotePathMapTest, Lexical) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},           {"/", "/"},         {"a/b", "/a/b"},   {"/a//b/", "/a/b"},
      {"/a/./b", "/a/b"},  {"/a/../b", "/b"},  {"/../..", "/"},   {"../x/../../y", "/y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(RemotePathMap::lexical(in), out) << in;
}

TEST(RemotePathMapTest, MirrorAndServerPaths) {
  RemotePathMap map{"host", "/m/host"};
  // Dots are left out one by one, so b stays; lexical() would resolve the same path to /a/c.
  EXPECT_EQ(map.local("/a/./b/../c"), "/m/host/a/b/c");
  EXPECT_EQ(map.local("/"), "/m/host");
  EXPECT_EQ(map.remote("/m/host"), "/");
  EXPECT_EQ(map.remote("/m/host/a/b"), "/a/b");
  EXPECT_EQ(map.remote("/m/hostile/a"), std::nullopt);
  EXPECT_EQ(map.remote("/m/host/a/../b"), std::nullopt);
  EXPECT_TRUE(RemotePathMap::climbs("/a/./b"));
  // Names that merely begin with dots do not climb.
  EXPECT_FALSE(RemotePathMap::climbs("/a/.b/..c"));
}

TEST(RemoteRegistryTest, ConnectionOwningAMirrorPath) {
  RemoteRegistry registry("/m");
  EXPECT_EQ(registry.connection("/m/host/x"), nullptr);
  auto connection = std::make_shared<RemoteConnection>(RemotePathMap{"host", "/m/host"});
  registry.add(connection);
  EXPECT_EQ(registry.connection("/m/host"), connection);
  EXPECT_EQ(registry.connection("/m/host/a/b"), connection);
  EXPECT_EQ(registry.connection("/m/hostile"), nullptr);
  // The path starts with the connection's root but leads out of it, so it has no owner.
  EXPECT_EQ(registry.connection("/m/host/../other"), nullptr);
  EXPECT_EQ(registry.connection("/elsewhere/host"), nullptr);
  // Until the SSH transport exists a connection runs nothing.
  EXPECT_FALSE(connection->run("true", std::nullopt, 1));
  // Removal goes by destination, not by path.
  registry.remove("host");
  EXPECT_EQ(registry.connection("/m/host"), nullptr);
}

}  // namespace
}  // namespace vesk
