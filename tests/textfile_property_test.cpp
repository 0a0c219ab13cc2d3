// quorvel-report --format openmetrics --label NAME=VALUE, over generated
// names and values with quotes, backslashes, line ends, blanks, braces and
// bytes that are not ASCII among them: a label that cannot stand in the
// exposition is refused with status 2 and leaves the previous textfile as
// it was; one that can is first on every sample, its value reads back as
// given, and Prometheus's own parser (promtool check metrics) accepts the
// whole text.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_text.h"
#include "support/launch.h"
#include "support/property.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // NOLINT(google-build-using-namespace): the test vocabulary

// The manual's rule: a name of letters, digits and _, not first a digit,
// neither reserved (__) nor one of the exposition's own; a value of
// printable ASCII.
bool acceptable(const std::string& name, const std::string& value) {
  const auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  if (name.empty() || !letter(name[0]) || name.rfind("__", 0) == 0) return false;
  if (name == "component" || name == "severity" || name == "le" || name == "quantile") return false;
  if (value.empty()) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  for (char c : value) {
    if (c < ' ' || c > '~') return false;
  }
  return true;
}

// The value of the first label of a sample line, read back as the
// exposition format reads a quoted value; empty when the line does not
// begin with `name="`.
std::optional<std::string> first_label_value(const std::string& line, const std::string& name) {
  const std::size_t brace = line.find('{');
  if (brace == std::string::npos || line.compare(brace + 1, name.size() + 2, name + "=\"") != 0) {
    return std::nullopt;
  }
  std::string value;
  for (std::size_t i = brace + name.size() + 3; i < line.size(); ++i) {
    if (line[i] == '"') return value;
    if (line[i] == '\\' && i + 1 < line.size()) {
      ++i;
      value += line[i] == 'n' ? '\n' : line[i];
    } else {
      value += line[i];
    }
  }
  return std::nullopt;
}

int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

rc::Gen<std::string> text_of(std::vector<std::string> pieces) {
  return rc::gen::map(rc::gen::container<std::vector<std::string>>(rc::gen::elementOf(pieces)),
                      [](const std::vector<std::string>& parts) {
                        std::string text;
                        for (const std::string& part : parts) text += part;
                        return text;
                      });
}

TEST(TextfileProperties, ALabelIsTakenWholeOrRefusedWithTheFileUntouched) {
  TempDir scratch;
  const fs::path tree = scratch.path() / "logs";
  fs::create_directories(tree / "cpu" / "red");
  std::ofstream(tree / "cpu" / "red" / "cpu_red_2026-12-15_08:30:00.txt")
      << "2026-12-15 08:00:00 - cpu usage exceeds 90%";
  check_property(60, [&] {
    const std::string name = *rc::gen::oneOf(
        rc::gen::elementOf(std::vector<std::string>{"user", "host", "component", "severity", "le",
                                                    "quantile", "__name__", "_", "u9"}),
        text_of({"a", "Z", "_", "7", "-", ".", " ", "\xc3\xa9", "="}));
    // Half the values printable, so that half the cases reach the reading back.
    const std::string value =
        *rc::gen::oneOf(text_of({"a", "n", " ", "\"", "\\", "{", "}", ",", "=", "~"}),
                        text_of({"a", "\"", "\\", "\n", "\t", "\xc3\xa9", "\x7f", "\x01", "}"}));
    // The name ends at the first '=', as the manual says: a generated name
    // holding one gives a shorter name and a longer value.
    const std::string argument = name + "=" + value;
    const std::string given_name = argument.substr(0, argument.find('='));
    const std::string given_value = argument.substr(argument.find('=') + 1);
    const fs::path textfile = scratch.path() / "quorvel.prom";
    std::ofstream(textfile, std::ios::trunc) << "previous\n";

    LaunchOptions launch;
    launch.program = QUORVEL_REPORT;
    launch.args = {"--root",  tree.string(), "--format", "openmetrics",
                   "--label", argument,      "--output", textfile.string()};
    launch.out = Stream::file((scratch.path() / "out").string());
    launch.err = Stream::file((scratch.path() / "err").string());
    const int status = exit_status(Child(launch).wait());
    const std::string text = testing::file_text(textfile);

    if (!acceptable(given_name, given_value)) {
      RC_ASSERT(status == 2);
      RC_ASSERT(text == "previous\n");
      RC_ASSERT(testing::file_text(scratch.path() / "err").find("--label") != std::string::npos);
      return;
    }
    RC_ASSERT(status == 0);
    std::istringstream lines(text);
    std::string line;
    int samples = 0;
    while (std::getline(lines, line)) {
      if (line.empty() || line[0] == '#') continue;
      ++samples;
      RC_ASSERT(first_label_value(line, given_name) == std::optional<std::string>(given_value));
    }
    RC_ASSERT(samples == 27);
    if (std::string(QUORVEL_PROMTOOL).empty()) {
      const char* required = std::getenv("QUORVEL_REQUIRE_FLEET");
      RC_ASSERT(required == nullptr || std::string(required) != "1");  // CI has promtool
      return;
    }
    LaunchOptions check;
    check.program = QUORVEL_PROMTOOL;
    check.args = {"check", "metrics"};
    check.in = Stream::file(textfile.string());
    check.out = Stream::file((scratch.path() / "promtool").string());
    check.err_to_out = true;
    const int checked = exit_status(Child(check).wait());
    // Exit 3 is the checker's style advice alone: a label name the user
    // chose in camelCase is well-formed, only not its house style.
    if (checked == 3) {
      std::istringstream said(testing::file_text(scratch.path() / "promtool"));
      for (std::string advice; std::getline(said, advice);) {
        RC_ASSERT(advice.find("label names should be written in 'snake_case'") !=
                  std::string::npos);
      }
      return;
    }
    RC_ASSERT(checked == 0);
  });
}

}  // namespace
}  // namespace quorvel
