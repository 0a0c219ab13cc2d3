// Any text as /proc/stat: the parser must return figures or a reason, and
// the busy share of any two samples must stay within 0..100.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "checks/linux/kernel_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The same bytes, split in two, stand for an earlier and a later sample.
  const std::size_t middle = text.find('\f');
  const auto earlier = quorvel::parse_proc_stat(text.substr(0, middle));
  const auto later =
      quorvel::parse_proc_stat(middle == std::string_view::npos ? text : text.substr(middle + 1));
  if (!earlier && earlier.error().empty()) std::abort();
  if (earlier && later) {
    const double busy = quorvel::cpu_usage_figure(*earlier, *later);
    if (!(busy >= 0.0 && busy <= 100.0)) std::abort();
  }
  return 0;
}
