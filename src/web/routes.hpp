#pragma once
// The service's routing as a pure function: method, request target and the published state in;
// the reply, the command message to queue (or none) and the log records out. No sockets, files
// or clocks: the page and static files are named here and read by the server.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kellib/value.hpp"
#include "router/messages.hpp"
#include "web/json_view.hpp"

namespace web {

struct Reply {
    enum class Kind {
        Body,        // `body` as it stands
        Page,        // the page from the template folder
        StaticFile,  // `file` from the static folder (already checked to stay inside it)
        Stream,      // an event stream over `stream_path`
    };
    Kind kind = Kind::Body;
    int status = 200;
    std::string content_type;
    std::string body;
    std::string file;
    Path stream_path;
    bool allow_header = false;  // OPTIONS and 405 name the allowed methods
};

struct LogRecord {
    enum class Level { Debug, Info, Error };
    Level level;
    // The literal the text is made from ("setting {} {} to {}"): the log's flood guard counts
    // records of one form together.
    const char* form;
    std::string text;
};

struct RouteResult {
    Reply reply;
    std::optional<router::Message> command;
    std::vector<LogRecord> log;
};

inline constexpr std::string_view allowed_methods = "GET, HEAD, OPTIONS";
inline constexpr std::string_view json_type = "application/json";
inline constexpr std::string_view html_type = "text/html; charset=utf-8";

// `stru` is the published state as one value ({"router": ...}), taken once for the request.
RouteResult route(std::string_view method, std::string_view target, const kel::Value& stru);

// The stream path of the part after "/stream/": empty segments dropped, the others retyped.
Path stream_path(std::string_view path);

// The reply of a failing handler (a page that cannot be read included).
Reply error_page();
// The reply of an address that nothing answers (a static file that is not there included).
Reply not_found_page();

}  // namespace web
