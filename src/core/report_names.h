// Where a component's reports of one severity go, and what they are
// called: the one place that builds either, for the writer, the monitor's
// start, the reader and the tidy alike.
#pragma once

#include <string>
#include <string_view>

#include "core/components.h"

namespace quorvel {

inline constexpr std::string_view kReportSuffix = ".txt";

// "<component>/<severity>": the report folder, relative to the root.
std::string report_subfolder(Component component, Severity severity);
// "<root>/<component>/<severity>"
std::string report_folder(std::string_view root, Component component, Severity severity);
// "<component>_<severity>_", what every report name in the folder starts with
std::string report_prefix(Component component, Severity severity);
// "<component>_<severity>_<stamp>.txt"
std::string report_name(Component component, Severity severity, std::string_view stamp);

}  // namespace quorvel
