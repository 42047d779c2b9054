/*
 * Builds a map with each given name set to none, in order.
 */
#include "router/utils.hpp"

namespace router {

kel::Map dict_of_nones(std::span<const kel::Key> names) {
    kel::Map m;
    m.reserve(names.size());
    for (const auto& n : names) m.put(n, kel::Value());
    return m;
}

}  // namespace router
