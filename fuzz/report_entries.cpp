// Any bytes as a report file's contents. The first byte picks the folder's
// component and severity. Whatever the rest holds, the reader must stop at
// a boundary between entries, and every entry it gives back must be the
// exact bytes that stand in the text at its place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "alertlog/alertlog.h"
#include "alertlog/report_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace quorvel;  // NOLINT(google-build-using-namespace): one short target
  const Component component = kComponents[data[0] % kComponents.size()];
  const Severity severity = kSeverities[data[0] / kComponents.size() % kSeverities.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string expected_words(kEntrySeparator);
  expected_words += entry_text(component, severity);
  std::size_t at = 0;
  const auto bad = read_entries(text, component, severity, [&](CivilSeconds when) {
    std::string entry;
    append_entry_time(entry, when);
    entry += expected_words;
    if (text.substr(at, entry.size()) != entry) std::abort();
    at += entry.size();
  });
  // Whole entries up to the fault, or up to the end when there is none.
  if (bad ? *bad != at || *bad >= text.size() : at != text.size()) std::abort();
  return 0;
}
