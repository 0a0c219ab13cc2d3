// Any bytes as a report file's contents. The first byte picks the folder's
// component and severity. Whatever the rest holds, the reader must stop at
// a boundary between entries, and every entry it gives back must be the
// bytes that stand in the text at its place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/components.h"
#include "core/entry_time.h"
#include "history/civil_time.h"
#include "history/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace quorvel;  // NOLINT(google-build-using-namespace): one short target
  const Component component = kComponents[data[0] % kComponents.size()];
  const Severity severity = kSeverities[data[0] / kComponents.size() % kSeverities.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string expected_words(kEntrySeparator);
  expected_words += entry_text(component, severity);
  std::size_t at = 0;
  const auto bad =
      history::read_entries(text, component, severity, [&](history::CivilSeconds when) {
        // The time reads back as given (a leap second as the next minute's
        // first), and the words follow it exactly.
        const std::string_view time = text.substr(at, 19);
        if (history::parse_civil_time(time, kEntryTimeFormat) != when) std::abort();
        if (!time.ends_with(":60") && history::entry_time_text(when) != time) std::abort();
        if (text.substr(at + time.size(), expected_words.size()) != expected_words) std::abort();
        at += time.size() + expected_words.size();
      });
  // Whole entries up to the fault, or up to the end when there is none.
  if (bad ? *bad != at || *bad >= text.size() : at != text.size()) std::abort();
  return 0;
}
