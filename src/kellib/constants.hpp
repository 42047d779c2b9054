#pragma once
// The installation's file locations. Absolute entries sit under the installation root, which the
// environment variable KEL500_ROOT may move (default "/kel500/"), so tests never touch the real tree.
#include <string>
#include <vector>

namespace kel {

// The installation root, always ending in "/".
std::string install_root();

}  // namespace kel
