#include "support/launch.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "support/file_text.h"

// Declared by <unistd.h> on Linux only with _GNU_SOURCE, and never on macOS.
extern char** environ;  // NOLINT(readability-redundant-declaration)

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

void limit_descriptors(rlim_t most) {
  rlimit now{};
  const rlim_t open_at_most =
      ::getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_cur != RLIM_INFINITY ? now.rlim_cur : 65536;
  for (rlim_t fd = STDERR_FILENO + 1; fd < open_at_most; ++fd) ::close(static_cast<int>(fd));
  const rlimit limit{most, most};
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

namespace {

[[noreturn]] void fail_in_child() { std::_Exit(126); }

// What the child runs, built before the fork: a test may start programs
// from several threads, and a child of a threaded process that allocates
// (setenv, a std::string) can wait for good on a lock that another thread
// held at the fork. After the fork the child only reads these.
struct Command {
  std::vector<std::string> words;
  std::vector<std::string> environment;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Ours, without the names to unset and those given again, then the given.
std::vector<std::string> child_environment(const LaunchOptions& options) {
  std::vector<std::string> names = options.unset;
  for (const std::string& entry : options.environment) names.push_back(name_of(entry));
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (std::find(names.begin(), names.end(), name_of(text)) == names.end()) {
      entries.push_back(text);
    }
  }
  // A name given twice takes its last value, as setenv in turn would.
  const std::size_t ours = entries.size();
  for (const std::string& entry : options.environment) {
    const auto given = std::find_if(
        entries.begin() + static_cast<std::ptrdiff_t>(ours), entries.end(),
        [&](const std::string& earlier) { return name_of(earlier) == name_of(entry); });
    if (given != entries.end()) {
      *given = entry;
    } else {
      entries.push_back(entry);
    }
  }
  return entries;
}

void build_command(Command& command, const LaunchOptions& options, const std::string& program) {
  command.words = emulator_command();  // the emulator may be named without a path
  command.words.push_back(program);
  command.words.insert(command.words.end(), options.args.begin(), options.args.end());
  command.environment = child_environment(options);
  for (std::string& word : command.words) command.argv.push_back(word.data());
  command.argv.push_back(nullptr);
  for (std::string& entry : command.environment) command.envp.push_back(entry.data());
  command.envp.push_back(nullptr);
}

// A session of its own with the terminal as its controlling terminal and
// as its standard input, output and error.
void attach_terminal(const std::string& terminal_name) {
  if (::setsid() < 0) fail_in_child();
  const int terminal = ::open(terminal_name.c_str(), O_RDWR);
  if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) fail_in_child();
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::dup2(terminal, fd) < 0) fail_in_child();
  }
  if (terminal > STDERR_FILENO) ::close(terminal);
}

void pipe_or_throw(int ends[2]) {
  if (::pipe(ends) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

// The child's side of one stream; `ends` is its pipe when it has one.
void plumb(const Stream& stream, int fd, const int ends[2]) {
  switch (stream.kind) {
    case Stream::Kind::inherit:
      return;
    case Stream::Kind::pipe: {
      const int mine = fd == STDIN_FILENO ? ends[0] : ends[1];
      if (::dup2(mine, fd) < 0) fail_in_child();
      return;
    }
    case Stream::Kind::file: {
      const int opened = fd == STDIN_FILENO
                             ? ::open(stream.path.c_str(), O_RDONLY)
                             : ::open(stream.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (opened < 0 || ::dup2(opened, fd) < 0) fail_in_child();
      if (opened != fd) ::close(opened);
      return;
    }
    case Stream::Kind::closed:
      ::close(fd);
      return;
    case Stream::Kind::descriptor:
      if (::dup2(stream.fd, fd) < 0) fail_in_child();
      return;
  }
}

// As root: the program copied into a fresh folder that everyone may read.
std::string copy_for_others(const std::string& program, std::string& folder) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "quorvel-program-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(pattern + ": " + std::strerror(errno));
  }
  folder = pattern;
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const fs::path copy = fs::path(folder) / fs::path(program).filename();
  fs::copy_file(program, copy);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return copy.string();
}

[[noreturn]] void start_child(const LaunchOptions& options, Command& command, const int in[2],
                              const int out[2], const int err[2]) {
  if (!options.terminal.empty()) attach_terminal(options.terminal);
  // Pipes first, then files and closings: a closed stream stays closed.
  plumb(options.in, STDIN_FILENO, in);
  plumb(options.out, STDOUT_FILENO, out);
  if (options.err_to_out) {
    if (::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) fail_in_child();
  } else {
    plumb(options.err, STDERR_FILENO, err);
  }
  for (const Stream* stream : {&options.in, &options.out, &options.err}) {
    if (stream->kind == Stream::Kind::descriptor && stream->fd > STDERR_FILENO) ::close(stream->fd);
  }
  for (const int* ends : {in, out, err}) {
    for (int i = 0; i < 2; ++i) {
      if (ends[i] > STDERR_FILENO) ::close(ends[i]);
    }
  }
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) fail_in_child();
  if (options.file_size_limit) {
    const rlimit limit{*options.file_size_limit, *options.file_size_limit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) fail_in_child();
  }
  if (options.prepare) options.prepare();
  if (options.run_as && ::geteuid() == 0) {
    const auto group = static_cast<gid_t>(*options.run_as);
    if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(*options.run_as) != 0) {
      fail_in_child();
    }
  }
  // Set by assignment, which allocates nothing, so that execvp looks for a
  // name without a path (the emulator) on the child's own PATH.
  environ = command.envp.data();
  ::execvp(command.argv[0], command.argv.data());
  std::_Exit(127);
}

}  // namespace

Child::Child(const LaunchOptions& options) {
  std::string program = options.program;
  if (options.run_as && ::geteuid() == 0) program = copy_for_others(program, copy_folder_);
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (options.in.kind == Stream::Kind::pipe) pipe_or_throw(in);
  if (options.out.kind == Stream::Kind::pipe) pipe_or_throw(out);
  if (options.err.kind == Stream::Kind::pipe && !options.err_to_out) pipe_or_throw(err);
  Command command;
  build_command(command, options, program);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) start_child(options, command, in, out, err);
  // The test keeps only its own ends: a reader must not hold a writer.
  input_ = in[1];
  output_ = out[0];
  errors_ = err[0];
  for (int fd : {in[0], out[1], err[1]}) {
    if (fd >= 0) ::close(fd);
  }
  for (int fd : {input_, output_, errors_}) {
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

Child::~Child() {
  if (!ended_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {input_, output_, errors_}) {
    if (fd >= 0) ::close(fd);
  }
  if (!copy_folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(copy_folder_, ignored);
  }
}

void Child::close_input() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void Child::close_output() {
  if (output_ >= 0) ::close(output_);
  output_ = -1;
}

int Child::wait(std::chrono::seconds limit, rusage* usage) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  rusage ignored{};
  for (;;) {
    int status = 0;
    const pid_t done = ::wait4(pid_, &status, WNOHANG, usage != nullptr ? usage : &ignored);
    if (done == pid_) {
      ended_ = true;
      return status;
    }
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) break;
    ::usleep(10 * 1000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  ended_ = true;
  return -1;
}

std::string read_all(int fd, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char bytes[65536];
    const ssize_t got = ::read(fd, bytes, sizeof bytes);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    text.append(bytes, static_cast<std::size_t>(got));
  }
  return text;
}

Ran run_to_end(const LaunchOptions& options, std::chrono::seconds limit) {
  const int status = Child(options).wait(limit);
  Ran ran;
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ran.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (options.out.kind == Stream::Kind::file) ran.out = file_text(options.out.path);
  if (options.err.kind == Stream::Kind::file) ran.err = file_text(options.err.path);
  return ran;
}

}  // namespace quorvel::testing
