// The monitor's fixed screen texts, as the tests expect them: written once
// here, apart from the program's own copies, so that a test catches a text
// that changed.
#pragma once

#include <string>

namespace quorvel::testing {

inline const std::string kMenu =
    "1. Monitor CPU Only\n2. Monitor Memory Usage\n3. Monitor Disk Usage\n"
    "4. Monitor Network Usage\n5. Monitor ALL Components\n6. Exit\n"
    "THANK YOU FOR USING QUORVEL\nEnter your choice (1-6): ";
inline const std::string kBanner = "================QUORVEL MACOS MONITER/LOGGER================\n";
inline const std::string kError = "Error - Please try again\n";
inline const std::string kSaved = "Saved Log Report --> Returning to main menu\n";
inline const std::string kNotSaved =
    "Log Report NOT saved (see the errors above) --> Returning to main menu\n";
// The end of either closing line.
inline const std::string kBackToMenu = "--> Returning to main menu\n";
inline const std::string kFarewell =
    "Thank you for using Quorvel! - refer to /logs in /Quorvel for system issues\n";
inline const std::string kPrompt = "Press Ctrl + C to exit to main menu\n";
inline const std::string kCpuPrompt = "Press Ctrl + C to exit to Main Menu\n";

}  // namespace quorvel::testing
