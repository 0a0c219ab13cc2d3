// The monitor's fixed screen texts, as the tests expect them: written once
// here, apart from the program's own copies, so that a test catches a text
// that changed.
#pragma once

#include <string>

namespace quorvel::testing {

inline const std::string kChoicePrompt = "Enter your choice (1-6): ";
inline const std::string kMenu =
    "1. Monitor CPU Only\n2. Monitor Memory Usage\n3. Monitor Disk Usage\n"
    "4. Monitor Network Usage\n5. Monitor ALL Components\n6. Exit\n"
    "THANK YOU FOR USING QUORVEL\n" +
    kChoicePrompt;
inline const std::string kBanner = "================QUORVEL MACOS MONITER/LOGGER================\n";
inline const std::string kError = "Error - Please try again\n";
// The end of either closing line, and its words alone, which a test that
// rules the line out looks for, complete or not.
inline const std::string kReturning = "--> Returning to main menu";
inline const std::string kBackToMenu = kReturning + "\n";
// The closing lines' first words, for the same tests.
inline const std::string kSavedStart = "Saved Log Report";
inline const std::string kNotSavedStart = "Log Report NOT saved";
inline const std::string kSaved = kSavedStart + " " + kBackToMenu;
inline const std::string kNotSaved = kNotSavedStart + " (see the errors above) " + kBackToMenu;
inline const std::string kFarewell =
    "Thank you for using Quorvel! - refer to /logs in /Quorvel for system issues\n";
// What the run prompts share, and each of them.
inline const std::string kRunPromptStart = "Press Ctrl + C to exit to";
inline const std::string kPrompt = kRunPromptStart + " main menu\n";
inline const std::string kCpuPrompt = kRunPromptStart + " Main Menu\n";

}  // namespace quorvel::testing
