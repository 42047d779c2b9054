/*
 * Routes one request. match() sorts the path into a Route with up to two varying parts, and
 * route() then checks the method and dispatches to one handler per route. The API and object
 * handlers look things up in the state passed in, answer with its JSON view and may put a command
 * message into the result. The index, stream and static routes only name what the server must
 * read. route() catches exceptions from any handler and turns them into the 500 page with an Error
 * log record.
 */
#include "web/routes.hpp"

#include "kellib/errors.hpp"
#include "kellib/logging.hpp"
#include "web/json_text.hpp"
#include "web/log_text.hpp"
#include "web/override_literal.hpp"
#include "web/url_text.hpp"

namespace web {
namespace {

// A command that lacks a segment it needs.
struct MissingSegment : kel::Error {
    // Thrown by segment() and caught in route(), so a command that lacks a segment answers with
    // the error page and is logged under this kind and message.
    MissingSegment() : kel::Error("list index out of range") {}
    const char* kind() const noexcept override { return "IndexError"; }
};

// Indexes segs and throws MissingSegment past the end instead of reading out of range.
const std::string& segment(const std::vector<std::string>& segs, std::size_t i) {
    if (i >= segs.size()) throw MissingSegment();
    return segs[i];
}

// A <path:...> part: one or more characters, not beginning with "/".
bool is_path_part(std::string_view s) { return !s.empty() && s.front() != '/'; }

Reply json_reply(const kel::Value& found) {
    Reply r;
    r.content_type = json_type;
    // The found value is first reduced to its JSON view, then written in the compact, sorted reply
    // form.
    r.body = reply_form(get_info(found));
    return r;
}

Reply empty_reply() {
    Reply r;
    r.content_type = html_type;
    return r;
}

Path retyped(const std::vector<std::string>& segs) {
    Path p;
    p.reserve(segs.size());
    for (const auto& s : segs) p.push_back(try_retype(s));
    return p;
}

// The static route keeps to its folder: no "..", no empty or absolute parts, no backslashes or
// NUL bytes. Links out of the folder are refused where the file is opened.
bool safe_static_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return false;
    for (const auto& s : split_segments(name))
        if (s.empty() || s == "." || s == "..") return false;
    return true;
}

std::string media_type(std::string_view name) {
    // The extension is whatever follows the last dot and is compared case-sensitively, so
    // "logo.PNG", or a name without a dot, falls through to application/octet-stream.
    auto dot = name.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    struct Type {
        std::string_view ext, type;
    };
    static constexpr Type types[] = {
        {"html", "text/html; charset=utf-8"},   {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},     {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"},
        {"txt", "text/plain; charset=utf-8"},   {"svg", "image/svg+xml"},
        {"png", "image/png"},                   {"ico", "image/vnd.microsoft.icon"},
        {"gif", "image/gif"},                   {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},                 {"woff2", "font/woff2"},
        {"map", "application/json"},
    };
    for (const auto& t : types)
        if (t.ext == ext) return std::string(t.type);
    return "application/octet-stream";
}

// The catch-all route: the object's view, and the commands override, action and message.
Reply object_route(std::string_view path, const kel::Value& stru, RouteResult& result) {
    auto segs = split_segments(path);
    // A trailing slash gives an empty last segment; dropping it lets "router/" address the object
    // just as "router" does.
    if (segs.size() > 1 && segs.back().empty()) segs.pop_back();
    const std::string& obj = segs[0];
    const kel::Value* found = stru.is_map() ? stru.as_map().find_text(obj) : nullptr;
    // An object that is not in the state answers 200 with an empty HTML body, not 404.
    if (!found) return empty_reply();
    if (segs.size() > 1) {
        const std::string& command = segs[1];
        if (command == "override") {
            const std::string& prop = segment(segs, 2);
            // A literal is read only when there are exactly four segments; otherwise the value
            // stays none, so "router/override/x" sets the override to none.
            std::optional<kel::Value> value = kel::Value();
            if (segs.size() == 4) value = read_override_literal(segs[3]);
            if (value) {
                result.log.push_back({LogRecord::Level::Debug, "setting {} {} to {}",
                                      "setting " + log_safe(obj) + " " + log_safe(prop) + " to " + value->repr()});
                result.command = router::Message{kel::Value(obj), kel::Value("set_override"), kel::Value(prop), *value};
            } else {
                // segs[3] exists here, since value can only be empty after the literal read.
                result.log.push_back({LogRecord::Level::Debug, "unable to eval \"{}\", ignoring",
                                      "unable to eval \"" + log_safe(segs[3]) + "\", ignoring"});
            }
        } else if (command == "action") {
            result.command = router::Message{kel::Value(obj), kel::Value(segment(segs, 2))};
        } else if (command == "message") {
            const std::string& k = segment(segs, 2);
            const std::string& answer = segment(segs, 3);
            result.log.push_back({LogRecord::Level::Debug, "answering message {} {} with {}",
                                  "answering message " + log_safe(obj) + " " + log_safe(k) + " with " + log_safe(answer)});
            result.command = router::Message{kel::Value(obj), kel::Value("set_message_answer"), kel::Value(k),
                                             kel::Value(answer)};
        }
    }
    // The reply shows the object as found in this request's state, before any queued command has
    // run; an unknown command still gets the view, with no command.
    return json_reply(*found);
}

Reply api2_route(std::string_view path, std::string_view target, const kel::Value& stru, RouteResult& result) {
    // Every segment is retyped, so "router/0" looks up the key "router" and then index or integer
    // key 0.
    Path p = retyped(split_segments(path));
    auto msg = query_argument(target, "msg");
    if (msg && !msg->empty()) {
        router::Message m{kel::Value(p)};
        std::size_t from = 0;
        for (;;) {
            // The msg argument splits at each comma and keeps empty pieces: "a,,b" gives a, an
            // empty text and b. The pieces stay text, behind the retyped path at the head of the
            // message.
            auto comma = msg->find(',', from);
            m.push_back(kel::Value(msg->substr(from, comma - from)));
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
        result.command = std::move(m);
    }
    return json_reply(lookup_path(stru, p));
}

Reply api3_route(std::string_view k, std::string_view msg, const kel::Value& stru, RouteResult& result) {
    // Here `k` stays text while the segments after it are retyped; the reply shows only the
    // top-level entry `k`.
    router::Message m{kel::Value(k)};
    for (const auto& s : split_segments(msg)) m.push_back(try_retype(s));
    result.command = std::move(m);
    return json_reply(lookup_path(stru, Path{kel::Value(k)}));
}

enum class Route { None, Index, Stream, Api3, Api2, Static, Default };

struct Match {
    Route route = Route::None;
    std::string_view a, b;  // the varying parts
};

// The routes in their precedence: fixed ones first, then by their number of fixed segments.
Match match(std::string_view path) {
    if (path == "/") return {Route::Index, {}, {}};
    if (path == "/stream") return {Route::Stream, {}, {}};
    auto after = [&](std::string_view prefix) -> std::optional<std::string_view> {
        if (!path.starts_with(prefix)) return std::nullopt;
        return path.substr(prefix.size());
    };
    if (auto rest = after("/api3/msg/")) {
        // "router/x" gives slash 6, so a = router and b = x. An empty first part, or no path after
        // it, falls through: "/api3/msg//x" ends at the object route with the object "api3".
        auto slash = rest->find('/');
        if (slash != 0 && slash != std::string_view::npos && is_path_part(rest->substr(slash + 1)))
            return {Route::Api3, rest->substr(0, slash), rest->substr(slash + 1)};
    }
    if (auto rest = after("/api2/"); rest && is_path_part(*rest)) return {Route::Api2, *rest, {}};
    // A stream's path drops its empty segments, so extra slashes (/stream//router/) lead to the
    // same stream; a path with nothing but slashes is no stream path.
    if (auto rest = after("/stream/"); rest && rest->find_first_not_of('/') != std::string_view::npos)
        return {Route::Stream, *rest, {}};
    if (auto rest = after("/static/"); rest && is_path_part(*rest)) return {Route::Static, *rest, {}};
    // "/stream/" alone fails the stream test above and arrives here, so the object route looks up
    // "stream".
    if (auto rest = after("/"); rest && is_path_part(*rest)) return {Route::Default, *rest, {}};
    return {Route::None, {}, {}};
}

}  // namespace

Path stream_path(std::string_view path) {
    Path p;
    // "//router//3" gives the path ["router", 3].
    for (const auto& s : split_segments(path))
        if (!s.empty()) p.push_back(try_retype(s));
    return p;
}

Reply not_found_page() {
    Reply r;
    r.status = 404;
    r.content_type = html_type;
    r.body =
        "<!doctype html>\n<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1>"
        "<p>The router has nothing at this address.</p></body></html>\n";
    return r;
}

Reply error_page() {
    Reply r;
    r.status = 500;
    r.content_type = html_type;
    r.body =
        "<!doctype html>\n<html><head><title>500 Internal Server Error</title></head><body>"
        "<h1>Internal Server Error</h1><p>The router could not answer this request; the log has the details.</p>"
        "</body></html>\n";
    return r;
}

RouteResult route(std::string_view method, std::string_view target, const kel::Value& stru) {
    RouteResult result;
    // api2_route reads its msg argument from the full target, not from this path.
    const std::string path = target_path(target);
    Match m = match(path);
    // Matching comes before the method check, so an unknown address answers 404 whatever the
    // method.
    if (m.route == Route::None) {
        result.reply = not_found_page();
        return result;
    }
    // OPTIONS is answered for any matched path with an empty body and the Allow header, before any
    // handler runs.
    if (method == "OPTIONS") {
        result.reply = empty_reply();
        result.reply.allow_header = true;
        return result;
    }
    // HEAD passes here and is routed exactly like GET.
    if (method != "GET" && method != "HEAD") {
        result.reply.status = 405;
        result.reply.content_type = html_type;
        result.reply.allow_header = true;
        result.reply.body =
            "<!doctype html>\n<html><head><title>405 Method Not Allowed</title></head><body>"
            "<h1>Method Not Allowed</h1><p>The router answers GET, HEAD and OPTIONS.</p></body></html>\n";
        return result;
    }
    try {
        switch (m.route) {
        case Route::Index:
            result.reply.kind = Reply::Kind::Page;
            result.reply.content_type = html_type;
            result.reply.file = "index.html";
            break;
        case Route::Stream:
            result.reply.kind = Reply::Kind::Stream;
            result.reply.content_type = "text/event-stream; charset=utf-8";
            result.reply.stream_path = stream_path(m.a);
            break;
        case Route::Api3: result.reply = api3_route(m.a, m.b, stru, result); break;
        case Route::Api2: result.reply = api2_route(m.a, target, stru, result); break;
        case Route::Static:
            if (safe_static_name(m.a)) {
                result.reply.kind = Reply::Kind::StaticFile;
                result.reply.content_type = media_type(m.a);
                result.reply.file = std::string(m.a);
            } else {
                result.reply = not_found_page();
            }
            break;
        case Route::Default: result.reply = object_route(m.a, stru, result); break;
        case Route::None: break;
        }
    } catch (const std::exception& e) {
        // A command built before the throw is dropped, so nothing is queued for a failed request;
        // log records pushed before it stay.
        result.command.reset();
        result.reply = error_page();
        result.log.push_back({LogRecord::Level::Error, "Exception on {} [{}]",
                              "Exception on " + log_safe(path) + " [" + log_safe(method) + "]\n" +
                                  kel::failure_lines(e)});
    }
    return result;
}

}  // namespace web
