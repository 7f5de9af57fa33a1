/*
 * Runs a test subprocess with posix_spawn and waits for it by polling. The child's environment
 * merges the parent's with overrides, its output is appended to a file, and its stdin reads
 * /dev/null. pid_ is positive only from a successful start until the child is reaped. Reaping
 * stores exitStatus_, which later waitFor calls return without polling. pipeWireAvailable looks
 * for the PipeWire socket in the runtime directory.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// A child process for integration tests: fixed argument vector, no shell, output to a file,
// bounded waits. The destructor kills a child that is still running.
namespace vorlane::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that is still running, giving up after five seconds, so a failed test
  // does not leave the process behind.
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(SIGKILL);
      waitFor(std::chrono::seconds(5));
    }
  }

  // Starts `argv[0]` (an absolute path) with stdout and stderr appended to `output`. Each
  // "NAME=value" of `environment` replaces or adds that variable for the child.
  bool start(const std::vector<std::string>& argv, const std::filesystem::path& output,
             const std::vector<std::string>& environment = {}) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string variable(*entry);
      bool replaced = false;
      for (const auto& override : environment) {
        // The prefix includes the '=' so that an override of "PATH" drops an inherited "PATH=…"
        // but not "PATHEXT=…".
        replaced = replaced || variable.rfind(override.substr(0, override.find('=') + 1), 0) == 0;
      }
      if (!replaced) {
        variables.push_back(std::move(variable));
      }
    }
    // Overrides are appended after the surviving inherited variables, so each replaced name
    // appears only once.
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& variable : variables) {
      // envp and args point into strings owned by variables and argv, which must stay alive until
      // posix_spawn returns.
      envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in order: stdout is opened for append first, then duplicated onto stderr,
    // so both streams share one file across repeated starts.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    // posix_spawn does not search PATH, which is why argv[0] must be an absolute path; it returns
    // an error number instead of setting errno.
    int result = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
      return false;
    }
    pid_ = pid;
    return true;
  }

  void kill(int signal) {
    // The guard keeps ::kill from ever receiving 0 or -1, which would signal the whole process
    // group or every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, signal);
    }
  }

  // The exit status (or 128 + signal), once the child ended within `limit`.
  std::optional<int> waitFor(std::chrono::milliseconds limit) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      // WNOHANG keeps each check non-blocking, so the loop can give up at the deadline; it
      // rechecks every 20 ms.
      pid_t result = waitpid(pid_, &status, WNOHANG);
      if (result == pid_) {
        pid_ = -1;
        // A child killed by SIGKILL (signal 9) is reported as 137.
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= giveUp) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Returns the stored status after the child has been reaped, and nullopt if no child was ever
    // started.
    return exitStatus_;
  }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
};

inline bool pipeWireAvailable() {
  // True only when XDG_RUNTIME_DIR is set and contains an entry named pipewire-0.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime != nullptr &&
         std::filesystem::exists(std::filesystem::path(runtime) / "pipewire-0");
}

}  // namespace vorlane::testing
