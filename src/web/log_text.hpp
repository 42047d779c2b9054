#pragma once
// Outside text (URLs, request lines) made safe for a log record: every record stays one line and
// nothing in it can pass for the start of another record.
#include <string>
#include <string_view>

namespace web {

// Control characters (line breaks included), DEL and the backslash as \xNN, \n, \r, \t, \\.
std::string log_safe(std::string_view s);

}  // namespace web
