#pragma once
// The router state as a dynamic value, for readers: every key in its order, the process image and
// the packet records as objects. Built on the reader's side from a published snapshot; the loop
// never pays for it.
#include <memory>

#include "kellib/value.hpp"
#include "router/published_state.hpp"
#include "router/router_state.hpp"

namespace router {

kel::Value router_state_view(const RouterState& st);

// `stru` as a map from object name to its state: {"router": ...}.
kel::Value published_view(const PublishedState& stru);

}  // namespace router
