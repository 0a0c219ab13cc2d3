// Any text as /proc/net/dev: counters or a reason; a reason never carries a
// line end, so it stays one diagnostic record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "checks/linux/kernel_text.h"
#include "checks/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto counters = quorvel::parse_net_dev(text);
  if (!counters) {
    const std::string& reason = counters.error();
    if (reason.empty() || reason.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  (void)quorvel::network_severity(*counters);
  return 0;
}
