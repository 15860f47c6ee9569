#pragma once
// tessaline-agent as a child process of an e2e test: its arguments, its
// environment, standard input from a file, standard output and standard
// error each in a file of their own, signals, and its exit status.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/service_process.h"

namespace tessaline::e2e {

class AgentProcess {
 public:
  // The files go to `dir`, named after `name`.
  AgentProcess(std::string dir, std::string name);
  ~AgentProcess();  // kills a child still running
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Starts the agent with `args` and exactly the variables of `env` (PATH
  // added); standard input from `stdinPath`, or /dev/null.
  void Start(const std::vector<std::string>& args, const Env& env,
             const std::string& stdinPath = "");
  bool Running();
  void Signal(int signal);
  // The exit status (128 + the signal when a signal ended it), or nothing
  // when `limit` passes first.
  std::optional<int> Wait(std::chrono::seconds limit = std::chrono::seconds(120));

  std::string Out() const;
  std::string Err() const;

  // Starts, waits and returns the exit status (-1 when it did not end in time).
  int Run(const std::vector<std::string>& args, const Env& env, const std::string& stdinPath = "");

 private:
  std::string dir_;
  std::string outPath_;
  std::string errPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace tessaline::e2e
