/*
 * Runs the command line on the arguments after the program name and standard input, then exits
 * with its status.
 */
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/CommandLine.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::exit(morvane::runCommandLine(args, std::cin));
}
