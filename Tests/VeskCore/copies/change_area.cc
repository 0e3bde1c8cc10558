/*
 * Builds a throwaway personal-copy area in which the change tests run. The constructor points the
 * environment at a temporary directory before the repository is made, since repo_ takes its folder
 * from YourVesk::source(). The member order in the class therefore matters. Afterwards the tests
 * and the tree's scripts meet in the state folder: markers go in, logs come out.
 */
#include "change_area.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "VeskCore/copies/copy_state.h"
#include "VeskCore/copies/your_vesk.h"
#include "support/expected_error.h"

namespace vesk::test {

namespace fs = std::filesystem;

ChangeArea::ChangeArea(bool withFacts)
    : home_("VESK_HOME", (dir_ / "support").c_str()),
      socket_("VESK_SOCKET", (dir_ / "app.sock").c_str()),
      state_("VESK_FIXTURE_STATE", (dir_ / "fixture-state").c_str()),
      repo_(YourVesk::source()) {
  if (withFacts) {
    CopyState facts;
    facts.plainPath = (dir_ / "Applications" / "Vesk.app").string();
    facts.plainBundleID = "com.example.vesk";
    facts.plainVersion = "1.4.0";
    EXPECT_TRUE(facts.save(YourVesk::stateFile()));
  }
  auto made = repo_.prepare(fixture_.archive("release"), "1.4.0", false);
  EXPECT_TRUE(made) << test::errorOf(made).description();
  fs::create_directories(state());
}

// The marker's existence is the whole switch; its content is a bare newline. Clearing one that was
// never set does nothing.
void ChangeArea::failing(const std::string& marker, bool on) const {
  if (on) {
    std::ofstream(state() / marker).put('\n');
  } else {
    fs::remove(state() / marker);
  }
}

// A log that no script has written yet gives no lines.
std::vector<std::string> ChangeArea::log(const std::string& name) const {
  std::vector<std::string> lines;
  std::istringstream in(readFile(state() / name));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void ChangeArea::edit(const std::string& path, const std::string& contents) const {
  fs::create_directories((repo_.folder() / path).parent_path());
  std::ofstream(repo_.folder() / path, std::ios::binary) << contents;
}

}  // namespace vesk::test
