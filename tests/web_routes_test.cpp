// The routing as a table: URL, the command it queues (or none), the reply and the log records;
// no sockets.
#include <gtest/gtest.h>

#include "router/state_view.hpp"
#include "web/json_text.hpp"
#include "web/routes.hpp"
#include "web_test_state.hpp"

using namespace web;

namespace {

// Each case builds on the same fixture. The shared test state is published first, and stru is read
// back from it, so stru is the view route is given. router_view is reply_form over get_info of the
// view's "router" entry. Rows whose reply is the router's view compare against that text instead
// of a literal.
struct RoutesTest : ::testing::Test {
    RoutesTest() {
        web_test::publish(published, web_test::test_state());
        stru = router::published_view(published);
        router_view = reply_form(get_info(stru.as_map().at("router")));
    }
    router::PublishedState published;
    kel::Value stru;
    std::string router_view;
};

// A marker only, never compared as text: the loop below swaps it for router_view and also requires
// the JSON content type.
const std::string router_body = "<the router's view>";
// An empty expected body also selects the HTML content type in the loop's last branch.
const std::string empty = "";

// Joins only Debug-level records, each followed by "|". Records "a" and "b" give "a|b|", and no
// records give "". Error records, such as a failing handler's, are left out of the table's debug
// column.
std::string debug_lines(const RouteResult& r) {
    std::string out;
    for (const auto& l : r.log)
        if (l.level == LogRecord::Level::Debug) out += l.text + "|";
    return out;
}

}  // namespace

TEST_F(RoutesTest, UrlsQueueCommandsAndAnswer) {
    struct Case {
        std::string url;
        std::string command;  // repr of the queued message, "" for none
        int status;
        std::string body;  // router_body for the view of the router state
        // Defaults to "", so a row that omits it expects no debug record at all.
        std::string debug = "";
    };
    // From the rows: an override value becomes 1, 2.5, True or None, and a missing, empty or extra
    // segment gives None. "abc" and "1+1" queue nothing and log the escaped text. An encoded "%2F"
    // splits into segments like "/". A route lacking a segment is a 500. api2 keeps message
    // arguments as strings ('1'), and api3 parses them (5).
    const Case cases[] = {
        {"/router", "", 200, router_body},
        {"/router/", "", 200, router_body},
        {"/router//", "", 200, router_body},
        {"/router/overrides/IORSH_DO_001", "", 200, router_body},
        {"/nothing", "", 200, empty},
        {"/nothing/override/IORSH_DO_001/1", "", 200, empty},
        {"/router/override/IORSH_DO_001/1", "['router', 'set_override', 'IORSH_DO_001', 1]", 200, router_body,
         "setting router IORSH_DO_001 to 1|"},
        {"/router/override/IORSH_AI_00/2.5", "['router', 'set_override', 'IORSH_AI_00', 2.5]", 200, router_body,
         "setting router IORSH_AI_00 to 2.5|"},
        {"/router/override/IORSH_DO_001/TRUE", "['router', 'set_override', 'IORSH_DO_001', True]", 200, router_body,
         "setting router IORSH_DO_001 to True|"},
        {"/router/override/IORSH_DO_001/none", "['router', 'set_override', 'IORSH_DO_001', None]", 200, router_body,
         "setting router IORSH_DO_001 to None|"},
        {"/router/override/IORSH_DO_001", "['router', 'set_override', 'IORSH_DO_001', None]", 200, router_body,
         "setting router IORSH_DO_001 to None|"},
        {"/router/override/IORSH_DO_001/", "['router', 'set_override', 'IORSH_DO_001', None]", 200, router_body,
         "setting router IORSH_DO_001 to None|"},
        {"/router/override/IORSH_DO_001/1/x", "['router', 'set_override', 'IORSH_DO_001', None]", 200, router_body,
         "setting router IORSH_DO_001 to None|"},
        {"/router/override/IORSH_DO_001/abc", "", 200, router_body, "unable to eval \"abc\", ignoring|"},
        {"/router/override/IORSH_DO_001/1+1", "", 200, router_body, "unable to eval \"1+1\", ignoring|"},
        {"/router/override/IORSH_DO_001/%0Aforged", "", 200, router_body, "unable to eval \"\\nforged\", ignoring|"},
        {"/router/override/IORSH_DO_001//", "", 200, router_body, "unable to eval \"\", ignoring|"},
        {"/router/override%2FIORSH_DO_002%2F0", "['router', 'set_override', 'IORSH_DO_002', 0]", 200, router_body,
         "setting router IORSH_DO_002 to 0|"},
        {"/router/override", "", 500, "error page"},
        {"/router/action", "", 500, "error page"},
        {"/router/message/k1", "", 500, "error page"},
        {"/router/action/quit", "['router', 'quit']", 200, router_body},
        {"/router/action/quit/later", "['router', 'quit']", 200, router_body},
        {"/router/message/k1/yes", "['router', 'set_message_answer', 'k1', 'yes']", 200, router_body,
         "answering message router k1 with yes|"},
        {"/api2/router?msg=quit", "[['router'], 'quit']", 200, router_body},
        {"/api2/router?msg=set_override,IORSH_DO_001,1", "[['router'], 'set_override', 'IORSH_DO_001', '1']", 200,
         router_body},
        {"/api2/nothing?msg=quit", "[['nothing'], 'quit']", 200, "null\n"},
        {"/api2/router?msg=", "", 200, router_body},
        {"/api2/router?other=quit", "", 200, router_body},
        {"/api2/router/", "", 200, "null\n"},
        {"/api2/router/analog_coeffs/0", "", 200, "1.0\n"},
        {"/api2/router/analog_coeffs/3?msg=a,b", "[['router', 'analog_coeffs', 3], 'a', 'b']", 200, "0.5\n"},
        {"/api3/msg/router/set_override/IORSH_AO_01/5", "['router', 'set_override', 'IORSH_AO_01', 5]", 200, router_body},
        {"/api3/msg/other/quit", "['other', 'quit']", 200, "null\n"},
        {"/api3/msg/router/quit//", "['router', 'quit', '', '']", 200, router_body},
        {"/api2", "", 200, empty},
        {"/api3/msg/router", "", 200, empty},
        {"/api3/msg/router/", "", 200, empty},
        {"/stream/", "", 200, empty},
        {"/stream//", "", 200, empty},
        {"/static/", "", 200, empty},
        {"//router", "", 404, "not found page"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        RouteResult r = route("GET", c.url, stru);
        // A reply with no command maps to "", matching the table's "none".
        EXPECT_EQ(r.command ? kel::Value(*r.command).repr() : "", c.command);
        // Every row here, errors included, gives a Body reply; pages, streams and static files are
        // checked in the third test.
        EXPECT_EQ(r.reply.kind, Reply::Kind::Body);
        EXPECT_EQ(r.reply.status, c.status);
        if (c.body == router_body) {
            EXPECT_EQ(r.reply.body, router_view);
            EXPECT_EQ(r.reply.content_type, "application/json");
        } else if (c.status == 500) {
            EXPECT_EQ(r.reply.body, error_page().body);
        } else if (c.status == 404) {
            EXPECT_EQ(r.reply.body, not_found_page().body);
        } else {
            EXPECT_EQ(r.reply.body, c.body);
            // For the remaining rows, "/nothing" gives "" as HTML, while "/api2/nothing?msg=quit"
            // gives "null\n" as JSON.
            EXPECT_EQ(r.reply.content_type, c.body.empty() ? "text/html; charset=utf-8" : "application/json");
        }
        // Checked for every row, so a row with the default "" fails if any debug record appears.
        EXPECT_EQ(debug_lines(r), c.debug);
    }
}

TEST_F(RoutesTest, FailingHandlerLogsPathMethodAndTraceAndQueuesNothing) {
    // The name segment is missing, so the handler fails. It must still answer, queue nothing, and
    // log exactly one Error record. That record names the path and method, then the exception on
    // the next line.
    RouteResult r = route("HEAD", "/router/override", stru);
    EXPECT_FALSE(r.command);
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0].level, LogRecord::Level::Error);
    EXPECT_EQ(r.log[0].text, "Exception on /router/override [HEAD]\nIndexError: list index out of range");
    // The path is made safe before it reaches the log.
    r = route("GET", "/router/message/%0D%0AERROR", stru);
    ASSERT_EQ(r.log.size(), 1u);
    // "%0D%0A" is decoded to CR LF and logged as the escaped text \r\n. The forged "ERROR"
    // therefore stays on the first line, which is all that is compared, since the trace follows
    // it.
    EXPECT_EQ(r.log[0].text.substr(0, r.log[0].text.find('\n')), "Exception on /router/message/\\r\\nERROR [GET]");
}

TEST_F(RoutesTest, PageStreamsStaticFilesAndMethods) {
    struct Case {
        std::string method, url;
        Reply::Kind kind;
        int status;
        std::string detail;  // file, content type or stream path
    };
    // "/stream//router/" drops empty segments to ['router'], and "3" in a stream path becomes the
    // number 3. Escapes from /static are Body replies with 404. The POST to "//x" is a 404 rather
    // than a 405, so an unknown path is judged before the method.
    const Case cases[] = {
        {"GET", "/", Reply::Kind::Page, 200, "index.html"},
        {"HEAD", "/", Reply::Kind::Page, 200, "index.html"},
        {"GET", "/stream", Reply::Kind::Stream, 200, "[]"},
        {"GET", "/stream/router", Reply::Kind::Stream, 200, "['router']"},
        {"GET", "/stream//router/", Reply::Kind::Stream, 200, "['router']"},
        {"GET", "/stream/router/analog_coeffs/3", Reply::Kind::Stream, 200, "['router', 'analog_coeffs', 3]"},
        {"GET", "/static/app.js", Reply::Kind::StaticFile, 200, "app.js text/javascript; charset=utf-8"},
        {"GET", "/static/css/page.css", Reply::Kind::StaticFile, 200, "css/page.css text/css; charset=utf-8"},
        {"GET", "/static/../router.ini", Reply::Kind::Body, 404, ""},
        {"GET", "/static/%2E%2E/%2E%2E/etc/passwd", Reply::Kind::Body, 404, ""},
        {"GET", "/static/a//b", Reply::Kind::Body, 404, ""},
        {"GET", "/static/a\\..\\b", Reply::Kind::Body, 404, ""},
        {"OPTIONS", "/router", Reply::Kind::Body, 200, "allow"},
        {"POST", "/router/action/quit", Reply::Kind::Body, 405, "allow"},
        {"DELETE", "/", Reply::Kind::Body, 405, "allow"},
        {"POST", "//x", Reply::Kind::Body, 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.url);
        RouteResult r = route(c.method, c.url, stru);
        // No row queues a command, not even the POST to an action route or the pages and streams.
        EXPECT_FALSE(r.command);
        EXPECT_EQ(r.reply.kind, c.kind);
        EXPECT_EQ(r.reply.status, c.status);
        switch (c.kind) {
        case Reply::Kind::Page: EXPECT_EQ(r.reply.file, c.detail); break;
        case Reply::Kind::StaticFile: EXPECT_EQ(r.reply.file + " " + r.reply.content_type, c.detail); break;
        case Reply::Kind::Stream:
            EXPECT_EQ(kel::Value(r.reply.stream_path).repr(), c.detail);
            EXPECT_EQ(r.reply.content_type, "text/event-stream; charset=utf-8");
            break;
        // For Body rows, allow_header must be true for the "allow" rows and false for the 404
        // rows.
        case Reply::Kind::Body: EXPECT_EQ(r.reply.allow_header, c.detail == "allow"); break;
        }
    }
    // HEAD runs the handler and queues its command like GET.
    EXPECT_TRUE(route("HEAD", "/router/action/quit", stru).command);
    // OPTIONS only answers with the allowed methods and does not run the handler, so no quit is
    // queued.
    EXPECT_FALSE(route("OPTIONS", "/router/action/quit", stru).command);
}
