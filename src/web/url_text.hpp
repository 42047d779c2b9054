#pragma once
// Pieces of a request target: the path and the query, percent-decoded as UTF-8 (bytes that are
// not valid UTF-8 become U+FFFD), the path split into segments.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// Decodes %XX escapes (a "%" without two hex digits stays as it is); in a query "+" is a blank.
std::string percent_decode(std::string_view s, bool plus_is_space = false);

// The target's path part (before "?"), decoded.
std::string target_path(std::string_view target);

// The decoded value of the first query argument named `name`, nothing when there is none.
std::optional<std::string> query_argument(std::string_view target, std::string_view name);

// Splits at every "/", keeping empty segments: "a//b/" gives a, "", b, "".
std::vector<std::string> split_segments(std::string_view s);

}  // namespace web
