#pragma once
// JSON views of the published state and the path that addresses a part of it. A view holds only
// what JSON carries; objects (the process image, packet records, byte strings) become their
// descriptive text. Built on the reader's thread, never by the loop.
#include <span>
#include <string_view>
#include <vector>

#include "kellib/value.hpp"

namespace web {

using Path = std::vector<kel::Value>;

// The view of any value. Never fails.
kel::Value get_info(const kel::Value& v);

// Walks from `root` along `path`; none when a step finds nothing. A text step into the process
// image reads that variable now. Never fails.
kel::Value lookup_path(const kel::Value& root, std::span<const kel::Value> path);

// One URL segment as an integer, else as a real ("," read as "." when that helps), else as text.
kel::Value try_retype(std::string_view segment);

}  // namespace web
