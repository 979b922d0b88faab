#pragma once
// The command line of a platform manager that a test or benchmark process
// plays (`PROGRAM -num N -event HOST:PORT`), in the form the platform's
// resources read it at start-up: argc by reference, argv as char*[]. Lives
// as long as the platform may look at it.

#include <string>
#include <vector>

namespace testsupport {

class ManagerArgs {
 public:
  ManagerArgs(const std::string& program, int number, const std::string& event)
      : args_{program, "-num", std::to_string(number), "-event", event} {
    for (auto& arg : args_) pointers_.push_back(arg.data());
    pointers_.push_back(nullptr);
    argc_ = static_cast<int>(args_.size());
  }
  ManagerArgs(const ManagerArgs&) = delete;
  ManagerArgs& operator=(const ManagerArgs&) = delete;

  int& argc() { return argc_; }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<char*> pointers_;
  int argc_ = 0;
};

}  // namespace testsupport
