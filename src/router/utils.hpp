#pragma once
#include <span>

#include "kellib/value.hpp"

namespace router {

// A map that holds every given name with the value none, in the given order.
kel::Map dict_of_nones(std::span<const kel::Key> names);

}  // namespace router
