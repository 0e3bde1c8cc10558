// Key presses through the resolver built from the default keymap (1,000,000
// presses: single keys, chords, cancelled chords and plain typing), and the
// keyboard pane's search run once per typed character of a query over a
// command list of the defaults and as many plugin commands. One iteration is
// one press or one search, so the time column reads as ns per press and per search.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>

#include "VeskCore/settings/key_resolver.h"
#include "VeskCore/settings/keybindings_file.h"
#include "VeskCore/settings/keyboard_pane.h"

namespace {

using namespace vesk;

std::vector<KeyStroke> presses() {
  std::vector<KeyStroke> list;
  for (const char* text : {"cmd+p", "a", "cmd+k", "cmd+\\", "cmd+enter", "ctrl+tab", "shift+x", "cmd+k", "cmd+i",
                           "cmd+k", "cmd+p", "f12", "ctrl+3", "space", "cmd+shift+p", "e"}) {
    list.push_back(*KeyStroke::parsing(text));
  }
  return list;
}

void BM_ResolverPress(benchmark::State& state) {
  KeyResolver resolver(Keymap::build({}, {}));
  const auto list = presses();
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(resolver.handle(list[next]));
    next = next + 1 == list.size() ? 0 : next + 1;
  }
}
BENCHMARK(BM_ResolverPress)->Iterations(1'000'000);

// "quickOpen" as "Quick Open".
std::string titleOf(const std::string& id) {
  std::string title;
  for (char c : id) {
    if (std::isupper(static_cast<unsigned char>(c)) || (std::isdigit(static_cast<unsigned char>(c)) && !title.empty() &&
                                                        !std::isdigit(static_cast<unsigned char>(title.back())))) {
      title += ' ';
    }
    title += title.empty() ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
  }
  return title;
}

std::vector<ShortcutCommand> commandList() {
  std::vector<ShortcutCommand> list;
  std::vector<std::string> seen;
  const char* groups[] = {"General", "Layout", "Editor", "Terminal", "Agents", "Workspaces"};
  for (const auto& pair : Keymap::defaults()) {
    if (std::find(seen.begin(), seen.end(), pair.command) != seen.end()) continue;
    seen.push_back(pair.command);
    list.push_back({pair.command, titleOf(pair.command), groups[list.size() % 6]});
  }
  for (std::size_t n = list.size(), i = 0; i < n; ++i) {
    std::string id = "plugin.tools.command" + std::to_string(i);
    list.push_back({id, "Plugin Tool Command " + std::to_string(i), "Plugins"});
  }
  return list;
}

void BM_SearchPerCharacter(benchmark::State& state) {
  const auto commands = commandList();
  const auto bindings = Keymap::build({}, {});
  const std::string query = "split down";
  std::size_t typed = 1;
  std::size_t found = 0;
  for (auto _ : state) {
    auto sections = ShortcutIndex::sections(commands, bindings, {}, ShortcutFilter::all,
                                            std::string_view(query).substr(0, typed), {});
    found += sections.size();
    benchmark::DoNotOptimize(sections);
    typed = typed == query.size() ? 1 : typed + 1;
  }
  state.counters["commands"] = static_cast<double>(commands.size());
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_SearchPerCharacter);

}  // namespace
