// Any text as /proc/meminfo: figures or a reason, and a percentage within
// 0..100 whatever the fields say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "checks/linux/kernel_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto memory = quorvel::parse_meminfo(text);
  if (!memory) {
    if (memory.error().empty()) std::abort();
    return 0;
  }
  const double percent = quorvel::memory_percent(*memory);
  if (!(percent >= 0.0 && percent <= 100.0)) std::abort();
  return 0;
}
