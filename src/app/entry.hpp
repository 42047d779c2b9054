#pragma once
#include <string>
#include <vector>

namespace router {

// The whole program: command line, start-up, the router loop, the shutdown. Returns the exit status.
int router_main(const std::vector<std::string>& words);

}  // namespace router
