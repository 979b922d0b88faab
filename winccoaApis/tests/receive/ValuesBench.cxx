// The bridge's own value coding, without processes: laying out DP values as
// the fields of the Tav data a service publishes, and decoding received data
// element by element into the forms the write pass writes. One record shape
// of four elements (an Int, a Float, a text of 16 bytes, a DynFloat of 8),
// repeated; items are elements.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "items/Format.hxx"
#include "items/ValueLayout.hxx"
#include "receive/Decoder.hxx"

namespace {

constexpr std::int32_t kTypes[] = {TYPE_INT, TYPE_FLOAT, TYPE_STRING, TYPE_DYN_FLOAT};
constexpr const char* kItems[] = {"I:1", "F:1", "C:16", "F:8"};
constexpr int kShape = 4;

std::vector<std::unique_ptr<Variable>> recordValues() {
  std::vector<std::unique_ptr<Variable>> values;
  values.push_back(std::make_unique<IntegerVar>(42));
  values.push_back(std::make_unique<FloatVar>(2.5));
  values.push_back(std::make_unique<TextVar>("pump running"));
  auto dyn = std::make_unique<DynVar>(DYNFLOAT_VAR);
  for (int i = 0; i < 8; ++i) dyn->append(FloatVar(i * 0.25));
  values.push_back(std::move(dyn));
  return values;
}

// The format text of n elements of the shape.
std::string formatOf(int n) {
  std::string format;
  for (int i = 0; i < n; ++i) {
    if (i > 0) format += ';';
    format += kItems[i % kShape];
  }
  return format;
}

// The data of n elements, as the encoder lays them out.
std::vector<std::uint8_t> dataOf(int n) {
  const auto values = recordValues();
  std::vector<std::uint8_t> data;
  LangText langText;
  EncodedValue field;
  for (int i = 0; i < n; ++i) {
    encodeValue(kTypes[i % kShape], values[i % kShape].get(), encodeItemOf(kItems[i % kShape]),
                langText, field);
    const std::size_t at = data.size();
    data.resize(at + static_cast<std::size_t>(field.fieldLength));
    std::memcpy(data.data() + at, field.bytes.data(), field.bytes.size());
  }
  return data;
}

void layout(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto values = recordValues();
  EncodeItem items[kShape];
  for (int k = 0; k < kShape; ++k) items[k] = encodeItemOf(kItems[k]);
  LangText langText;
  EncodedValue field;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      const int k = i % kShape;
      if (!encodeValue(kTypes[k], values[k].get(), items[k], langText, field))
        state.SkipWithError("a value did not lay out");
      benchmark::DoNotOptimize(field);
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void decode(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string format = formatOf(n);
  const std::vector<std::uint8_t> data = dataOf(n);
  DecoderState decoder;
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    const char* cursor = format.c_str();
    const std::uint8_t* at = data.data();
    auto remaining = static_cast<std::int32_t>(data.size());
    for (int i = 0; i < n; ++i) {
      const DecodedField field =
          decodeField(decoder, kTypes[i % kShape], at, remaining, cursor, i == 0, out);
      if (!field.hasValue || field.error) state.SkipWithError("an element did not decode");
      at += field.consumed;
      remaining -= field.consumed;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}

BENCHMARK(layout)->Name("lay out values")->Arg(4)->Arg(400)->Arg(40000);
BENCHMARK(decode)->Name("decode elements")->Arg(4)->Arg(400)->Arg(40000);

}  // namespace
