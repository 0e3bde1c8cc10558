// Decoding and encoding one control-sized and one transcript-sized value.
#include <benchmark/benchmark.h>

#include "VeskCore/core/control_message.h"

namespace {

// A fixed request line is decoded in one benchmark and encoded back in the other, with each result
// handed to DoNotOptimize so the work cannot be dropped.
const char* kRequest =
    R"({"args":{"col":4,"line":12,"path":"/home/user/project/src/main.cc","source":"i-ab3kz9q","wait":true},"cmd":"open","id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})";

void BM_DecodeRequest(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vesk::ControlCoding::decodeRequest(kRequest));
}
BENCHMARK(BM_DecodeRequest);

void BM_EncodeRequest(benchmark::State& state) {
  // Decoded once before the timed loop, so only encodeLine is measured.
  auto request = *vesk::ControlCoding::decodeRequest(kRequest);
  for (auto _ : state) benchmark::DoNotOptimize(vesk::ControlCoding::encodeLine(request));
}
BENCHMARK(BM_EncodeRequest);

}  // namespace
