#include "support/launch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace quorvel::testing {

std::vector<std::string> emulator_command() {
  // The emulator and its own arguments, separated by '|'.
  const std::string list = QUORVEL_EMULATOR;
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = list.find('|', start);
    const std::string word = list.substr(start, end == std::string::npos ? end : end - start);
    if (!word.empty()) words.push_back(word);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return words;
}

void exec_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> words = emulator_command();
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());  // the emulator may be named without a path
  std::_Exit(127);
}

pid_t start_program(const std::string& program, const std::vector<std::string>& args,
                    const std::function<void()>& prepare) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prepare();
    exec_program(program, args);
  }
  return pid;
}

int wait_for_exit(pid_t pid, rusage* usage) {
  for (int tries = 0; tries < 3000; ++tries) {
    int status = 0;
    rusage ignored{};
    if (::wait4(pid, &status, WNOHANG, usage != nullptr ? usage : &ignored) == pid) return status;
    ::usleep(10 * 1000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace quorvel::testing
