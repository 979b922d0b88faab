// Project-file reader on arbitrary text; loaded projects are also walked by
// the name and pattern functions the event manager serves.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/ProjectFile.hxx"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  oa::Project project;
  std::string error;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!oa::readProjectText(text, "fuzz.proj", project, error)) return 0;
  DpIdentList ids;
  project.catalog.expand("*.*", DPELEMENT_NOELEMENT, ids);
  for (const auto& id : ids) {
    auto name = project.catalog.nameOf(id);
    DpIdentifier back;
    if (!name || !project.catalog.resolve(*name, back) || !(back == id)) __builtin_trap();
  }
  return 0;
}
