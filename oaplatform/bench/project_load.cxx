// Loading a project of many elements, as the event manager does at start and
// every manager does with the identification it receives: reading the file
// text, resolving every element name and creating the values. Each shape is
// measured at n, 3 n and 10 n, and the fitted cost is printed as the row
// _BigO: N for a linear load, N^2 for a cost that grows with the square of n.
#include <benchmark/benchmark.h>

#include <string>

#include "core/ProjectFile.hxx"
#include "event/Database.hxx"

namespace {

struct Shape {
  std::string (*text)(int n);
  std::string (*element)(int i);
};

// One type with n leaf elements side by side, and one DP of it.
std::string wideType(int n) {
  std::string text = "type WIDE\n";
  for (int i = 0; i < n; ++i) text += "  e" + std::to_string(i) + " float\n";
  return text + "dp w WIDE\n";
}
std::string wideElement(int i) { return "w.e" + std::to_string(i); }

// n structures of two leaves below the root of one type.
std::string nestedType(int n) {
  std::string text = "type DEEP\n";
  for (int i = 0; i < n / 2; ++i)
    text += "  s" + std::to_string(i) + " struct\n    a int\n    b float\n";
  return text + "dp d DEEP\n";
}
std::string nestedElement(int i) { return "d.s" + std::to_string(i / 2) + (i % 2 ? ".b" : ".a"); }

// n types of one element, one DP each.
std::string manyTypes(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "type T" + std::to_string(i) + " int\n";
  for (int i = 0; i < n; ++i) text += "dp p" + std::to_string(i) + " T" + std::to_string(i) + "\n";
  return text;
}
std::string manyTypesElement(int i) {
  std::string name = "p";
  name += std::to_string(i);
  name += '.';  // the root element
  return name;
}

// Reads, resolves every element and loads the values; false with the error.
bool loadOnce(const Shape& shape, const std::string& text, int n, std::string& error) {
  oa::Project project;
  if (!oa::readProjectText(text, "bench.proj", project, error)) return false;
  DpIdentifier id;
  for (int i = 0; i < n; ++i) {
    if (!project.catalog.resolve(shape.element(i), id)) {
      error = shape.element(i) + " does not resolve";
      return false;
    }
  }
  oa::Database database;
  return database.load(std::move(project), PVSSTime::now(), error);
}

void load(benchmark::State& state, const Shape& shape) {
  const int n = static_cast<int>(state.range(0));
  const std::string text = shape.text(n);
  std::string error;
  for (auto _ : state) {
    if (!loadOnce(shape, text, n, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetComplexityN(n);
  state.SetItemsProcessed(state.iterations() * n);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10000)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();
}

BENCHMARK_CAPTURE(load, one type with n leaves side by side, Shape{wideType, wideElement})
    ->Apply(sizes);
BENCHMARK_CAPTURE(load, one type with n leaves in pairs below structs,
                  Shape{nestedType, nestedElement})
    ->Apply(sizes);
BENCHMARK_CAPTURE(load, n types with one DP each, Shape{manyTypes, manyTypesElement})->Apply(sizes);

}  // namespace
