// A diagnostics document as any server named like a bridge may serve it:
// taken or refused with a one-line reason, and what is taken is taken again
// unchanged (the page, the API and /metrics rely on its types).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Diagnostics.hxx"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* text = reinterpret_cast<const char*>(data);
  nlohmann::json document = nlohmann::json::parse(text, text + size, nullptr, false);
  if (document.is_discarded()) return 0;
  nlohmann::json kept;
  std::string fault = tav::console::checkDiagnostics(document, "bridge", kept);
  if (fault.find('\n') != std::string::npos) std::abort();
  if (!fault.empty()) return 0;
  nlohmann::json again;
  if (!tav::console::checkDiagnostics(kept, "bridge", again).empty() || again != kept) std::abort();
  return 0;
}
