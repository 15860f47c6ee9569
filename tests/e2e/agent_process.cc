/*
 * Runs the agent binary as a forked child with its output in files, and collects its exit status
 * by polling. Start records the pid, and Running reaps the child without blocking and keeps the
 * status. Signal and Wait both go through Running, so the child is reaped once. The output files
 * are sure to be complete only after the child has ended.
 */
#include "tests/e2e/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tessaline::e2e {

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

AgentProcess::AgentProcess(std::string dir, std::string name)
    : dir_(std::move(dir)),
      outPath_(dir_ + "/" + name + ".out"),
      errPath_(dir_ + "/" + name + ".err") {}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && Running()) {
    ::kill(pid_, SIGKILL);
    (void)Wait(std::chrono::seconds(10));
  }
}

void AgentProcess::Start(const std::vector<std::string>& args, const Env& env,
                         const std::string& stdinPath) {
  status_.reset();
  // Everything the child needs is built before fork: after it, only calls
  // that are safe in a forked copy of a threaded process are made.
  std::vector<std::string> envText;
  for (const auto& [key, value] : env) envText.push_back(key + "=" + value);
  if (env.count("PATH") == 0) envText.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  // These pointers lead into envText, which must not grow from here on.
  for (std::string& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv = {TESSALINE_AGENT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  for (std::string& arg : argv) argp.push_back(arg.data());
  argp.push_back(nullptr);
  const std::string in = stdinPath.empty() ? "/dev/null" : stdinPath;
  sigset_t none;
  sigemptyset(&none);

  pid_ = fork();
  if (pid_ != 0) return;
  // A signal mask survives both fork and exec, so signals blocked in the test's thread would
  // otherwise stay blocked in the agent.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (chdir(dir_.c_str()) != 0) _exit(126);
  int fd0 = open(in.c_str(), O_RDONLY);
  int fd1 = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int fd2 = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd0 < 0 || fd1 < 0 || fd2 < 0) _exit(126);
  dup2(fd0, STDIN_FILENO);
  dup2(fd1, STDOUT_FILENO);
  dup2(fd2, STDERR_FILENO);
  close(fd0);
  close(fd1);
  close(fd2);
  execve(argp[0], argp.data(), envp.data());
  // Reached only if execve fails. 127 marks that, and 126 a failed preparation above.
  _exit(127);
}

bool AgentProcess::Running() {
  if (status_ || pid_ <= 0) return false;
  int raw = 0;
  if (waitpid(pid_, &raw, WNOHANG) == pid_) {
    // A child ended by SIGKILL, signal 9, gives 137.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  return !status_;
}

void AgentProcess::Signal(int signal) {
  // Once reaped, the pid may belong to another process, so it is signalled only while the child is
  // known to run.
  if (Running()) ::kill(pid_, signal);
}

std::optional<int> AgentProcess::Wait(std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string AgentProcess::Out() const { return ReadAll(outPath_); }
std::string AgentProcess::Err() const { return ReadAll(errPath_); }

int AgentProcess::Run(const std::vector<std::string>& args, const Env& env,
                      const std::string& stdinPath) {
  Start(args, env, stdinPath);
  // After a timeout the child still runs, until the destructor kills it.
  return Wait().value_or(-1);
}

}  // namespace tessaline::e2e
