#include <string>
#include <vector>

#include "cmd/manager/setup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return ostrel::manager::Run(args);
}
