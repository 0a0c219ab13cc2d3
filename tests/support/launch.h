// Starting the programs under test. In a cross build each program runs
// under the emulator that the toolchain names (CMAKE_CROSSCOMPILING_EMULATOR),
// put in front of it here, so that every test runs the same way there.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvel::testing {

// The emulator's command line, empty for a native build.
std::vector<std::string> emulator_command();

// Replaces the calling (child) process with `program` and its arguments,
// through the emulator if there is one. Exits with 127 if that fails.
[[noreturn]] void exec_program(const std::string& program, const std::vector<std::string>& args);

// Forks; the child runs `prepare` (descriptors, folder, environment,
// limits), then exec_program(). Returns the child's process id.
pid_t start_program(const std::string& program, const std::vector<std::string>& args,
                    const std::function<void()>& prepare);

// The wait status, once the child ends; a child still running after 30 s
// is killed and -1 returned, so a hang fails the test instead of stalling
// it. `usage`, when given, receives the child's resource use.
int wait_for_exit(pid_t pid, rusage* usage = nullptr);

}  // namespace quorvel::testing
