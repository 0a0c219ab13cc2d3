// The component table against the screen texts the end-to-end tests pin:
// the menu, the run prompts and the choice prompt are made from the table,
// so a row that drifted from them would change the screen.
#include <gtest/gtest.h>

#include <string>

#include "console/console.h"
#include "core/components.h"
#include "core/report_names.h"
#include "support/screen_words.h"

namespace quorvel {
namespace {

TEST(ComponentTable, RowsMakeThePinnedScreenTexts) {
  std::string menu;
  int number = 0;
  for (const ComponentRow& row : kComponentTable) {
    menu += std::to_string(++number) + ". " + std::string(row.menu_label) + "\n";
    const std::string prompt = std::string(row.run_prompt) + "\n";
    EXPECT_EQ(prompt, row.component == Component::cpu ? testing::kCpuPrompt : testing::kPrompt)
        << row.name;
  }
  EXPECT_EQ(std::string(kRunPrompt) + "\n", testing::kPrompt);
  EXPECT_TRUE(testing::kMenu.starts_with(menu)) << menu;
  EXPECT_NE(testing::kChoicePrompt.find("(1-" + std::to_string(kExitChoice) + ")"),
            std::string::npos);
}

TEST(ComponentTable, NamesMakeTheReportPaths) {
  for (const ComponentRow& row : kComponentTable) {
    const std::string name(row.name);
    EXPECT_EQ(report_folder("/r", row.component, Severity::yellow), "/r/" + name + "/yellow");
    EXPECT_EQ(report_name(row.component, Severity::red, "S"), name + "_red_S.txt");
  }
}

}  // namespace
}  // namespace quorvel
