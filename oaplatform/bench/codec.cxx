// The protocol codec alone: encoding and decoding the messages that carry
// many values (a set of a periodic step, a hotlink) and the identification
// every manager receives at start, at a few sizes.
#include <benchmark/benchmark.h>

#include <string>

#include "core/Protocol.hxx"

namespace {

using namespace oa::wire;

// n values of the kinds most DPs hold: integers, floats and short texts.
std::vector<IdValue> values(int n) {
  std::vector<IdValue> items;
  items.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const DpIdentifier id(1, i, 1, 1, DPATTR_VALUE);
    switch (i % 3) {
      case 0:
        items.push_back({id, std::make_unique<IntegerVar>(i)});
        break;
      case 1:
        items.push_back({id, std::make_unique<FloatVar>(i * 0.5)});
        break;
      default:
        items.push_back({id, std::make_unique<TextVar>("state " + std::to_string(i))});
    }
  }
  return items;
}

Set setOf(int n) {
  Set set;
  set.reqId = 1;
  set.items = values(n);
  return set;
}

HotLink hotLinkOf(int n) {
  HotLink link;
  link.plain = values(n / 2);
  link.routed.push_back({7, values(n - n / 2)});
  return link;
}

// n DPs of one structure type of four leaves.
Ident identOf(int n) {
  Ident ident;
  std::string error;
  ident.catalog.addType({"PUMP",
                         {{"", DPELEMENT_RECORD, -1, 0},
                          {"state", DPELEMENT_INT, 0, 1},
                          {"speed", DPELEMENT_FLOAT, 0, 1},
                          {"label", DPELEMENT_TEXT, 0, 1},
                          {"on", DPELEMENT_BIT, 0, 1}}},
                        error);
  for (int i = 0; i < n; ++i) ident.catalog.addDp("pump" + std::to_string(i), "PUMP", error);
  return ident;
}

std::string payloadOf(const std::string& frame) { return frame.substr(5); }

template <typename M, M (*make)(int)>
void encodeBench(benchmark::State& state) {
  const M message = make(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string frame = encode(message);
    bytes = frame.size();
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

template <typename M, M (*make)(int)>
void decodeBench(benchmark::State& state) {
  const std::string payload = payloadOf(encode(make(static_cast<int>(state.range(0)))));
  for (auto _ : state) {
    M message;
    if (!decode(payload, message)) state.SkipWithError("the payload did not decode");
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}

// Items are values for a set and a hotlink, DPs for the identification.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(1)->Arg(100)->Arg(10000); }

BENCHMARK(encodeBench<Set, setOf>)->Name("encode/set")->Apply(sizes);
BENCHMARK(decodeBench<Set, setOf>)->Name("decode/set")->Apply(sizes);
BENCHMARK(encodeBench<HotLink, hotLinkOf>)->Name("encode/hotlink")->Apply(sizes);
BENCHMARK(decodeBench<HotLink, hotLinkOf>)->Name("decode/hotlink")->Apply(sizes);
BENCHMARK(encodeBench<Ident, identOf>)->Name("encode/ident")->Apply(sizes);
BENCHMARK(decodeBench<Ident, identOf>)->Name("decode/ident")->Apply(sizes);

}  // namespace
