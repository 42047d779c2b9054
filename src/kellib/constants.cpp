#include "kellib/constants.hpp"

#include <cstdlib>

namespace kel {

std::string install_root() {
    const char* env = std::getenv("KEL500_ROOT");
    std::string root = (env && *env) ? env : "/kel500/";
    if (root.back() != '/') root += '/';
    return root;
}

}  // namespace kel
