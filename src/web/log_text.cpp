/*
 * Copies a string byte by byte, replacing control characters, DEL and the backslash with escape
 * sequences and leaving every other byte unchanged, those above 0x7f included.
 */
#include "web/log_text.hpp"

#include <cstdio>

namespace web {

std::string log_safe(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

}  // namespace web
