#pragma once
// Task: one unit of work run by a worker of a WorkerPool. A task carries its
// inputs and its own result channel; Execute() does the work and reports
// success or failure on that channel, on every path. The pool only counts it.
//
// Execute must not throw: no exception crosses a module boundary, and one that
// escapes a worker ends the process.

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

namespace tessaline::platform {

class Task {
 public:
  virtual ~Task() = default;

  virtual void Execute() = 0;

  // A short description for the pool's debug lines: by default the task's
  // type and address. Tasks may say more (a chunk id), never a secret.
  virtual std::string Describe() const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    return fmt::format("{}@{}", status == 0 && demangled ? demangled.get() : mangled,
                       fmt::ptr(this));
  }
};

}  // namespace tessaline::platform
