/*
 * Passes the arguments after the program name to kel_tool::run on the standard streams and returns
 * its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "kel_command.hpp"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    std::vector<std::string> args(argv + 1, argv + argc);
    int status = kel_tool::run(args, std::cout, std::cerr);
    std::cout.flush();
    return status;
}
