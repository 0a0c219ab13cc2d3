/*
 * Builds report folders and file names from the component and severity names, the longer forms
 * calling the shorter ones so that each part is spelled once.
 */
#include "core/report_names.h"

namespace quorvel {

std::string report_subfolder(Component component, Severity severity) {
  std::string folder(component_name(component));
  folder += '/';
  folder += severity_name(severity);
  return folder;
}

// The slash is added whatever the root, so an empty one gives an absolute path.
std::string report_folder(std::string_view root, Component component, Severity severity) {
  std::string folder(root);
  folder += '/';
  folder += report_subfolder(component, severity);
  return folder;
}

std::string report_prefix(Component component, Severity severity) {
  std::string prefix(component_name(component));
  prefix += '_';
  prefix += severity_name(severity);
  prefix += '_';
  return prefix;
}

std::string report_name(Component component, Severity severity, std::string_view stamp) {
  std::string name = report_prefix(component, severity);
  name += stamp;
  name += kReportSuffix;
  return name;
}

}  // namespace quorvel
