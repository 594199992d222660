#include <iostream>

#include "tools/cli/Commands.h"

int main(int argc, char** argv) { return zelnet::cli::Run(argc, argv, std::cout, std::cerr); }
