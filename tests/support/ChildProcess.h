#pragma once
// A program started as a separate process, its standard output and error
// written to files: for tests of what a process does as a whole (its exit
// status, its output, a crash) and of what must not happen in the test's
// own process (ending GLFW, running without an X display).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/FileBytes.h"

extern char** environ;

namespace zebtest {

// A started process; killed when dropped while it runs.
struct Process {
  pid_t pid = -1;
  std::filesystem::path output;
  bool ended = false;
  int status = 0;

  Process() = default;
  Process(Process&& other) noexcept
      : pid(std::exchange(other.pid, -1)),
        output(other.output),
        ended(other.ended),
        status(other.status) {}
  Process(const Process&) = delete;
  ~Process() {
    if (pid > 0 && !ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  bool running() {
    if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
    return !ended;
  }
  // Waits up to `limit`; the exit status, or -1 when it had to be killed or
  // ended by a signal.
  int wait(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (running()) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ended = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string text() const { return readAll(output); }
  std::string errorText() const { return readAll(output.string() + ".err"); }
};

// This process's environment for a child, without DISPLAY unless asked for,
// with `extra` entries ("NAME=value") added. A child that ends GLFW on exit
// unloads Mesa's driver before the leak check, whose live allocations would
// then be reported as leaks: leak checks are off in children.
inline std::vector<std::string> childEnvironment(bool withDisplay,
                                                 const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  // A library preloaded into a sanitizer build comes before the sanitizer's
  // runtime, which refuses to start then unless told that it may.
  std::string asanOptions = "detect_leaks=0";
  for (const std::string& e : extra)
    if (e.rfind("LD_PRELOAD=", 0) == 0) asanOptions += ":verify_asan_link_order=0";
  bool asan = false;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (!withDisplay && entry.rfind("DISPLAY=", 0) == 0) continue;
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      entry += ":" + asanOptions;
      asan = true;
    }
    env.push_back(entry);
  }
  if (!asan) env.push_back("ASAN_OPTIONS=" + asanOptions);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts `command` (searched on PATH) with its output in `output` and its
// errors in `output` + ".err"; pid -1 when it could not start.
inline Process startProcess(const std::vector<std::string>& command,
                            const std::filesystem::path& output, bool withDisplay = true,
                            const std::vector<std::string>& extraEnvironment = {}) {
  std::vector<std::string> env = childEnvironment(withDisplay, extraEnvironment);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (output.string() + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Process p;
  p.output = output;
  const int rc = posix_spawnp(&p.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) p.pid = -1;
  return p;
}

}  // namespace zebtest
