#include "core/report_names.h"

namespace quorvel {

std::string report_folder(std::string_view root, Component component, Severity severity) {
  std::string folder(root);
  if (!folder.empty()) folder += '/';
  folder += component_name(component);
  folder += '/';
  folder += severity_name(severity);
  return folder;
}

std::string report_name(Component component, Severity severity, std::string_view stamp) {
  std::string name(component_name(component));
  name += '_';
  name += severity_name(severity);
  name += '_';
  name += stamp;
  name += kReportSuffix;
  return name;
}

}  // namespace quorvel
