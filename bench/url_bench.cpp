// How many addresses the URL parser reads per second on one core: the web-platform-tests
// inputs (every kind of address, many of them odd) and a typical pasted video address.
#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/url.h"

namespace {

const std::vector<std::string>& test_inputs() {
  static const std::vector<std::string> inputs = [] {
    std::ifstream in(std::string(TOLVAN_SOURCE_DIR) + "/tests/data/wpt-url/urltestdata.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> out;
    for (const auto& test : nlohmann::json::parse(text.str())) {
      if (test.is_object() && test.at("base").is_null()) out.push_back(test.at("input").get<std::string>());
    }
    return out;
  }();
  return inputs;
}

void BM_ParseTestInputs(benchmark::State& state) {
  const auto& inputs = test_inputs();
  for (auto _ : state) {
    for (const std::string& input : inputs) benchmark::DoNotOptimize(tolvan::parse_url(input));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * inputs.size()));
  state.SetLabel(std::to_string(inputs.size()) + " inputs; items_per_second = URLs per second");
}
BENCHMARK(BM_ParseTestInputs);

// The reference beside the parse: a plain copy of each input, the least any reading of
// an address into a value of its own costs.
void BM_CopyTestInputs(benchmark::State& state) {
  const auto& inputs = test_inputs();
  for (auto _ : state) {
    for (const std::string& input : inputs) {
      std::string copy(input);
      benchmark::DoNotOptimize(copy.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * inputs.size()));
}
BENCHMARK(BM_CopyTestInputs);

void BM_ParseTestInputsWithHref(benchmark::State& state) {
  const auto& inputs = test_inputs();
  for (auto _ : state) {
    for (const std::string& input : inputs) {
      auto url = tolvan::parse_url(input);
      if (url) benchmark::DoNotOptimize(tolvan::url_href(*url));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * inputs.size()));
}
BENCHMARK(BM_ParseTestInputsWithHref);

void BM_ParseVideoAddress(benchmark::State& state) {
  const std::string input = "https://www.youtube.com/watch?v=dQw4w9WgXcQ&list=PL590L5WQmH8fJ54F369BLDSqIwcs-TCfs&t=42s";
  for (auto _ : state) benchmark::DoNotOptimize(tolvan::parse_url(input));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseVideoAddress);

}  // namespace
