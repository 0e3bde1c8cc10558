// Planning the import of an editor's "files.exclude" of n names into a
// current list of n / 2 of them (half the editor's names are listed already,
// as after an earlier import). One iteration is one plan; the fitted
// complexity shows how the plan grows with n.
#include <benchmark/benchmark.h>

#include <string>

#include "VeskCore/settings/editor_import.h"

namespace {

using namespace vesk;

std::string nameOf(std::int64_t i) { return "build/generated-" + std::to_string(i) + "/**"; }

void BM_FilesExcludeImport(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  JSONValue::Object exclude;
  for (std::int64_t i = 0; i < n; ++i) exclude.emplace(nameOf(i), JSONValue(true));
  JSONValue::Object settings;
  settings.emplace("files.exclude", JSONValue(std::move(exclude)));
  VeskSettings current;
  for (std::int64_t i = 0; i < n; i += 2) current.filesExclude.push_back(nameOf(i));
  for (auto _ : state) {
    auto plan = EditorImport::plan("VS Code", settings, {}, current, {});
    benchmark::DoNotOptimize(plan);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_FilesExcludeImport)
    ->RangeMultiplier(4)
    ->Range(1 << 12, 1 << 18)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
