// The node store's whole-file write with 10,000 realistic nodes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "nodes.h"
#include "node/node.h"

namespace {

using vostrel::bench::Dir;
using vostrel::bench::manyNodes;
using vostrel::bench::realisticNode;
using vostrel::node::Node;

// One change in a store of 10,000 nodes: the whole file is encoded, written,
// flushed to the disk and renamed into place.
void BM_NodeStoreUpdateWith10k(benchmark::State& state) {
  Dir dir;
  auto store = vostrel::node::OpenStore(dir.path);
  if (!store) std::abort();
  auto added = (*store)->AddMany(manyNodes(10000));
  if (!added) std::abort();
  const std::string id = (*added)[5000]->ID.str();
  Node changed = realisticNode(5000);
  int i = 0;
  for (auto _ : state) {
    changed.Remark = fmt::format("edit {}", i++);
    auto res = (*store)->Update(id, changed);
    if (!res) state.SkipWithError(res.error().message().c_str());
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size((*store)->Path()));
}
BENCHMARK(BM_NodeStoreUpdateWith10k)->Unit(benchmark::kMillisecond);

// An import of 10,000 nodes into an empty store in one write.
void BM_NodeStoreAddMany10k(benchmark::State& state) {
  const std::vector<Node> nodes = manyNodes(10000);
  Dir dir;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(std::filesystem::path(dir.path) / "nodes.json");
    auto store = vostrel::node::OpenStore(dir.path);
    if (!store) std::abort();
    std::vector<Node> batch = nodes;
    state.ResumeTiming();
    auto res = (*store)->AddMany(std::move(batch));
    if (!res) state.SkipWithError(res.error().message().c_str());
    state.PauseTiming();
    res = {};
    store = std::unexpected(vostrel::Error("done"));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_NodeStoreAddMany10k)->Unit(benchmark::kMillisecond);

// The compact list reply after a change (cache rebuilt once).
void BM_NodeStoreCompactJSON10k(benchmark::State& state) {
  Dir dir;
  auto store = vostrel::node::OpenStore(dir.path);
  if (!store) std::abort();
  auto added = (*store)->AddMany(manyNodes(10000));
  if (!added) std::abort();
  const std::string id = (*added)[0]->ID.str();
  Node first = realisticNode(0);
  for (auto _ : state) {
    state.PauseTiming();
    if (!(*store)->Update(id, first)) std::abort();  // drops the cached text
    state.ResumeTiming();
    benchmark::DoNotOptimize((*store)->CompactJSON());
  }
}
BENCHMARK(BM_NodeStoreCompactJSON10k)->Unit(benchmark::kMillisecond);

}  // namespace
