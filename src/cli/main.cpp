// vantor-probe: the program's entry point.
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vantor::cli(args, vantor::standardInput(), std::cout, std::cerr);
}
