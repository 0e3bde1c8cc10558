// File references in terminal text: the whole-line detector over 100,000
// lines of captured compiler output (lines per second), and the lookup under
// the pointer on lines of 5,000 characters (must stay under a millisecond).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VeskCore/text/path_link_detector.h"
#include "VeskCore/text/path_resolution.h"

namespace {

constexpr std::size_t kLines = 100000;

std::vector<std::string> compilerOutput() {
  const auto fixtures = std::filesystem::path(VESK_BENCH_FIXTURES) / "terminal";
  std::vector<std::string> captured;
  for (const char* name : {"gcc_color_templates.txt", "gcc_color.txt"}) {
    std::ifstream in(fixtures / name);
    for (std::string line; std::getline(in, line);) captured.push_back(line);
  }
  if (captured.empty()) return {};
  std::vector<std::string> lines;
  lines.reserve(kLines);
  while (lines.size() < kLines) lines.push_back(captured[lines.size() % captured.size()]);
  return lines;
}

void BM_CompilerOutputLines(benchmark::State& state) {
  const std::vector<std::string> lines = compilerOutput();
  if (lines.empty()) {
    state.SkipWithError("the captured compiler output is missing");
    return;
  }
  std::size_t found = 0;
  for (auto _ : state) {
    for (const std::string& line : lines) found += vesk::PathLinkDetector::candidates(line).size();
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * lines.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CompilerOutputLines)->Unit(benchmark::kMillisecond);

// Lines of 5,000 characters with a path at position 3,000: words, words
// made of single letters (the most spans for paths with spaces), text
// outside ASCII, and locations everywhere (the most regular-expression work).
const char* const kFills[] = {"word ", "a ", "\xC3\xA9t\xC3\xA9 \xE2\x94\x82 ", "a.c:1:2 (3, 4) "};
const char* const kKinds[] = {"words", "letters", "non-ASCII", "locations"};

std::string longLine(int kind) {
  const std::string fill = kFills[kind];
  std::string line;
  while (vesk::TerminalCharacters::count(line) < 3000) line += fill;
  line += "/Users/me/My Documents/src/app.c:12:5";
  while (vesk::TerminalCharacters::count(line) < 5000) line += fill;
  return line;
}

void BM_HoverLongLine(benchmark::State& state) {
  const std::string line = longLine(static_cast<int>(state.range(0)));
  const int column = vesk::TerminalCharacters::count(line.substr(0, line.find("/Users"))) + 25;
  std::size_t found = 0;
  for (auto _ : state) found += vesk::PathLinkDetector::candidates(column, line).size();
  benchmark::DoNotOptimize(found);
  state.SetLabel(kKinds[state.range(0)]);
}
BENCHMARK(BM_HoverLongLine)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// The same with resolution against a probe that finds nothing, so every
// candidate is tried.
void BM_HoverLongLineResolved(benchmark::State& state) {
  const std::string line = longLine(1);
  const int column = vesk::TerminalCharacters::count(line.substr(0, line.find("/Users"))) + 25;
  vesk::PathResolver resolver;
  resolver.cwd = "/work/project";
  resolver.workspaceFolders = {"/work/project", "/work/other"};
  resolver.home = "/Users/me";
  resolver.probe = [](const std::string&) -> std::optional<bool> { return std::nullopt; };
  std::size_t found = 0;
  for (auto _ : state) found += resolver.resolveAll(column, line).size();
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_HoverLongLineResolved)->Unit(benchmark::kMicrosecond);

}  // namespace
