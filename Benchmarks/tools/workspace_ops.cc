// workspace_ops generate FILE: writes 30 workspaces of 200 tabs in 20 panes,
// one compact JSON line each.
// workspace_ops roundtrip FILE: reads every line into a Workspace and writes
// it back compact, to standard output.
// workspace_ops edit COUNT: runs COUNT random editing operations on a
// workspace of 200 tabs in 20 panes and prints the seconds they took.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "VeskCore/workspace/vesk_id.h"
#include "VeskCore/workspace/workspace.h"

namespace {

using namespace vesk;

// The engine comes in by reference, so every call moves the caller's sequence on. Eight names at
// three depths, 500 numbers and two endings give 512,000 possible paths, such as
// /Users/me/work/project/src/ui/app/file37.ts, so a repeat is rare but possible.
std::string path(std::mt19937_64& rng) {
  static const char* parts[] = {"src", "lib", "tests", "docs", "app", "core", "ui", "net"};
  std::string p = "/Users/me/work/project";
  for (int depth = 0; depth < 3; ++depth) p += std::string("/") + parts[rng() % 8];
  return p + "/file" + std::to_string(rng() % 500) + (rng() % 2 ? ".ts" : ".md");
}

Item item(std::mt19937_64& rng) {
  std::string id = VeskID::make("i");
  // Cases 0 to 3 each take one draw in six; 4 and 5 both fall to the default, so about a third of
  // the tabs are files.
  switch (rng() % 6) {
    case 0: {
      TerminalSpec t{.command = rng() % 2 ? std::optional<std::string>("claude --resume") : std::nullopt,
                     .cwd = "/Users/me/work/project"};
      if (rng() % 2) t.sessionID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
      return Item{id, t, false};
    }
    case 1: return Item{id, WebSpec{.url = "http://localhost:3000/page/" + std::to_string(rng() % 50)}, false};
    case 2: return Item{id, DiffSpec{.path = path(rng), .commit = "4f2a9c1e"}, rng() % 4 == 0};
    case 3:
      return Item{id, PluginPanelSpec{.plugin = "board", .panel = "main", .title = "Board",
                                      .args = JSONValue::Object{{"n", JSONValue(std::int64_t(rng() % 9))}}},
                  false};
    default:
      return Item{id, FileSpec{.path = path(rng), .line = std::int64_t(rng() % 900), .col = std::int64_t(rng() % 80)},
                  rng() % 5 == 0};
  }
}

// 20 groups of 10 tabs: a horizontal split of four vertical splits of five groups.
Workspace built(std::mt19937_64& rng) {
  Workspace w(VeskID::make("w"), "project", {"/Users/me/work/project", "/Users/me/work/shared"});
  std::vector<PaneNode> columns;
  for (int c = 0; c < 4; ++c) {
    std::vector<PaneNode> rows;
    for (int r = 0; r < 5; ++r) {
      std::vector<std::string> tabs;
      for (int t = 0; t < 10; ++t) {
        // The item goes in first and its id is read back from the stored copy, so the group's tab
        // list and the item list name the same tab.
        w.items.push_back(item(rng));
        tabs.push_back(w.items.back().id);
      }
      // The last argument is picked from this group's own ten ids, so it names a tab that the
      // group holds.
      rows.emplace_back(TabGroup(VeskID::make("g"), tabs, tabs[rng() % 10]));
    }
    columns.emplace_back(PaneSplit(VeskID::make("s"), SplitAxis::vertical, std::move(rows)));
  }
  w.layout = PaneNode(PaneSplit(VeskID::make("s"), SplitAxis::horizontal, std::move(columns)));
  // This runs once the 200 items and the layout that refers to them are both in place; the closed
  // items and the other lists are filled in afterwards.
  w.normalize();
  for (int n = 0; n < 30; ++n) w.closed.push_back(item(rng));
  for (int n = 0; n < 20; ++n) w.expandedFolders.push_back(path(rng));
  for (int n = 0; n < 50; ++n) w.recentFiles.push_back(path(rng));
  for (int n = 0; n < 10; ++n) {
    // The step of 61.25 seconds mixes fractional and whole times: n = 1 gives 750000061.25, while
    // n = 4 adds exactly 245. The line numbers run from 10 to 19.
    w.review.push_back(ReviewComment::made({.id = VeskID::make("c"), .path = path(rng), .firstLine = 10 + n,
                                            .excerpt = "let value = compute(input);", .text = "Why not cache this?",
                                            .created = SecondsSince2001{7.5e8 + n * 61.25}}));
  }
  w.starts = std::vector<StartEntry>{{VeskID::make("s"), "web", "npm run dev", "/Users/me/work/project/web"}};
  return w;
}

int generate(const char* file) {
  // The fixed seed repeats the same choices in every run. One engine serves all 30 workspaces, so
  // each continues the sequence and differs from the one before.
  std::mt19937_64 rng(42);
  std::ofstream out(file);
  for (int n = 0; n < 30; ++n) out << *built(rng).jsonValue().encode() << '\n';
  // A file that could not be opened leaves the stream failed, so that also ends in exit code 1.
  return out.good() ? 0 : 1;
}

// The output is gathered in memory and written after the last line, so a line that cannot be
// decoded, read as a workspace or encoded gives exit code 1 and nothing on standard output.
int roundtrip(const char* file) {
  std::ifstream in(file);
  std::string line, out;
  while (std::getline(in, line)) {
    auto value = JSONValue::decode(line);
    if (!value) return 1;
    auto workspace = Workspace::fromJSON(*value);
    if (!workspace) {
      std::fprintf(stderr, "%s\n", workspace.error().description().c_str());
      return 1;
    }
    if (!workspace->jsonValue().encodeInto(out)) return 1;
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int edit(long count) {
  std::mt19937_64 rng(7);
  // The workspace is built before the clock starts, so the printed time covers the edits and the
  // random choices that feed them, not the setup.
  Workspace w = built(rng);
  // The remainder needs a list that is not empty, which is why anyItem tests for that first and
  // otherwise hands out the id "none".
  auto pick = [&](const auto& list) -> const auto& { return list[rng() % list.size()]; };
  auto anyItem = [&] { return w.items.empty() ? std::string("none") : pick(w.items).id; };
  auto anyGroup = [&] { return pick(w.groups())->id; };
  auto direction = [&] { return static_cast<SplitDirection>(rng() % 4); };
  auto start = std::chrono::steady_clock::now();
  for (long n = 0; n < count; ++n) {
    // Adding and closing in turn keeps the workspace near 200 tabs.
    bool grow = w.items.size() < 200;
    switch (rng() % 12) {
      // The casts to void give both arms of the conditional the same type, whatever the two calls
      // return.
      case 0: grow ? (void)w.addItem(item(rng)) : (void)w.close(anyItem(), true); break;
      case 1: grow ? (void)w.openFile(path(rng), {.line = 3, .preview = rng() % 2 == 0}) : (void)w.close(anyItem(), false); break;
      case 2: w.activate(anyItem()); break;
      case 3: w.moveTab(anyItem(), anyGroup(), std::int64_t(rng() % 12)); break;
      case 4:
        // Below 24 groups the tab moves with a direction; from 24 on it goes into a group as it
        // is, so this case stops adding panes.
        if (w.groups().size() < 24) {
          w.moveTab(anyItem(), anyGroup(), direction());
        } else {
          w.moveTab(anyItem(), anyGroup());
        }
        break;
      case 5: w.cycleTab(rng() % 2 ? 1 : -1); break;
      case 6: w.focusGroup(std::int64_t(rng() % 20)); break;
      case 7: w.peekFile(path(rng), {.line = 1, .revealExisting = rng() % 2 == 0}); break;
      case 8: w.promotePeek(); break;
      case 9: w.openDiff(DiffSpec{.path = path(rng)}, true); break;
      case 10: w.pin(anyItem()); break;
      default:
        if (auto back = w.popClosed()) w.addItem(*back);
        break;
    }
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // The final tab and group counts follow the time, so two runs can be compared by the state they
  // ended in as well as by speed.
  std::printf("%.4f %zu %zu\n", took.count(), w.items.size(), w.groups().size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 3) return generate(argv[2]);
  if (mode == "roundtrip" && argc == 3) return roundtrip(argv[2]);
  // Text that is not a number becomes 0 here, which builds the workspace and times an empty loop.
  // Exit code 2 is kept for wrong usage; 1 means the work itself failed.
  if (mode == "edit" && argc == 3) return edit(std::atol(argv[2]));
  std::fprintf(stderr, "usage: workspace_ops generate FILE | roundtrip FILE | edit COUNT\n");
  return 2;
}
