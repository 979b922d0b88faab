// Loading a project of many elements, as the event manager does at start and
// every manager does with the identification it receives: reading the file
// text, resolving every element name and creating the values. Each shape is
// measured at n and 10 n; a cost that grows with the square of n shows as a
// ratio near 100 instead of near 10.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/ProjectFile.hxx"
#include "event/Database.hxx"

namespace {

struct Shape {
  const char* name;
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

const Shape kShapes[] = {
    {"one type, n leaves side by side", wideType, wideElement},
    {"one type, n leaves in pairs below structs", nestedType, nestedElement},
    {"n types with one DP each", manyTypes, manyTypesElement},
};

// Milliseconds to read, resolve every element and load the values; -1 on an
// error (printed).
double loadMs(const Shape& shape, int n) {
  const std::string text = shape.text(n);
  const auto start = std::chrono::steady_clock::now();
  oa::Project project;
  std::string error;
  if (!oa::readProjectText(text, "bench.proj", project, error)) {
    std::printf("error: %s\n", error.c_str());
    return -1;
  }
  DpIdentifier id;
  for (int i = 0; i < n; ++i) {
    if (!project.catalog.resolve(shape.element(i), id)) {
      std::printf("error: %s does not resolve\n", shape.element(i).c_str());
      return -1;
    }
  }
  oa::Database database;
  if (!database.load(std::move(project), PVSSTime::now(), error)) {
    std::printf("error: %s\n", error.c_str());
    return -1;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main() {
  constexpr int kSmall = 10000;
  std::printf("| project shape | n | load ms | 10 n | load ms | ratio (10 for linear) |\n");
  std::printf("|---|---|---|---|---|---|\n");
  int status = 0;
  for (const auto& shape : kShapes) {
    const double small = loadMs(shape, kSmall);
    const double large = loadMs(shape, kSmall * 10);
    if (small < 0 || large < 0) status = 1;
    std::printf("| %s | %d | %.1f | %d | %.1f | %.1f |\n", shape.name, kSmall, small, kSmall * 10,
                large, small > 0 ? large / small : 0.0);
  }
  return status;
}
