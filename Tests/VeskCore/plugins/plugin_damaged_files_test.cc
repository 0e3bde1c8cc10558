/*
 * Checks how a damaged plugin file is moved aside beside its original name, and how notices about
 * such files reach a listener. The first two tests work on real files in a temporary folder. The
 * last one goes through the listener that PluginDamagedFiles shares across the process, so it
 * first clears that listener, lets notices queue up, and then hands listening over twice.
 */
#include "VeskCore/plugins/plugin_damaged_files.h"

#include <time.h>

#include <gtest/gtest.h>

#include "notice_collector.h"
#include "support/temp_dir.h"

namespace vesk {
namespace plugin_damaged_files_test {
namespace {

using Notice = PluginDamagedFiles::Notice;
using test::TempDir;

// Local time as eight digits, a T and six digits, 15 characters in total, which is the suffix
// length and T position checked below.
std::string stampAt(time_t when) {
  struct tm local {};
  localtime_r(&when, &local);
  char text[32];
  strftime(text, sizeof text, "%Y%m%dT%H%M%S", &local);
  return text;
}

TEST(PluginDamagedFiles, MovesAsideWithoutReplacingEarlierCopies) {
  TempDir dir;
  const auto file = dir / "settings.json";
  dir.write("settings.json", "first");
  auto first = PluginDamagedFiles::moveAside(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, dir / "settings.json.damaged");
  EXPECT_FALSE(std::filesystem::exists(file));

  dir.write("settings.json", "second");
  auto second = PluginDamagedFiles::moveAside(file);
  ASSERT_TRUE(second);
  const std::string name = second->filename().string();
  ASSERT_EQ(name.size(), std::string("settings.json.damaged-").size() + 15) << name;
  EXPECT_TRUE(name.starts_with("settings.json.damaged-"));
  EXPECT_EQ(name[std::string("settings.json.damaged-").size() + 8], 'T');

  // Two more copies in the same second: each gets a counter, none is lost.
  const time_t now = time(nullptr);
  // Taking the names for this second and the next forces a clash even if the clock ticks before
  // the move. The name may already belong to the second copy, whose contents must survive for the
  // final checks, so an existing file is left alone.
  for (time_t when : {now, now + 1}) {
    const std::string older = "settings.json.damaged-" + stampAt(when);
    if (!std::filesystem::exists(dir / older)) dir.write(older, "older");
  }
  dir.write("settings.json", "third");
  auto third = PluginDamagedFiles::moveAside(file);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->string().ends_with("-2")) << *third;
  dir.write("settings.json", "fourth");
  auto fourth = PluginDamagedFiles::moveAside(file);
  ASSERT_TRUE(fourth);
  EXPECT_NE(*fourth, *third);

  EXPECT_EQ(test::readFile(*first), "first");
  EXPECT_EQ(test::readFile(*second), "second");
  EXPECT_EQ(test::readFile(*third), "third");
  EXPECT_EQ(test::readFile(*fourth), "fourth");
}

TEST(PluginDamagedFiles, AnswersNothingWhenTheFileCannotBeMoved) {
  TempDir dir;
  EXPECT_EQ(PluginDamagedFiles::moveAside(dir / "missing.json"), std::nullopt);
}

TEST(PluginDamagedFiles, HandsWaitingNoticesToTheNextListenerInOrder) {
  auto& collector = test::NoticeCollector::shared();
  PluginDamagedFiles::listen({});  // none: notices wait
  const Notice a{Notice::Kind::settings("a"), "/x/a.json.damaged"};
  const Notice b{Notice::Kind::approvals(), std::nullopt};
  const Notice c{Notice::Kind::settings("c"), std::nullopt};
  for (const Notice& n : {a, b, c}) PluginDamagedFiles::report(n);

  std::vector<Notice> direct;
  // The listener refers to a local vector, so another must replace it before the test ends; the
  // collector does that below.
  PluginDamagedFiles::listen([&](const Notice& n) { direct.push_back(n); });
  EXPECT_EQ(direct, (std::vector<Notice>{a, b, c}));
  PluginDamagedFiles::report(a);
  EXPECT_EQ(direct.size(), 4u);

  // A second listener gets only what comes after it.
  collector.listen();
  EXPECT_TRUE(collector.notices().empty());
  PluginDamagedFiles::report(b);
  EXPECT_EQ(collector.notices(), std::vector<Notice>{b});
  EXPECT_EQ(direct.size(), 4u);
  EXPECT_NE(Notice::Kind::settings("a"), Notice::Kind::settings("b"));
}

}  // namespace
}  // namespace plugin_damaged_files_test
}  // namespace vesk
