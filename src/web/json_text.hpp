#pragma once
// The two text forms of a JSON view. Written by hand because the exact text is the interface:
// the reply form (compact, keys sorted, a line feed at the end) for plain replies, the event form
// (", " and ": ", keys in the map's order, no line feed) for event streams. Both escape every
// character outside ASCII and write reals in their shortest round-trip form.
#include <string>

#include "kellib/value.hpp"

namespace web {

std::string reply_form(const kel::Value& view);
std::string event_form(const kel::Value& view);

}  // namespace web
