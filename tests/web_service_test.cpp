// The service over real sockets on loopback: HTTP conduct, event streams, the life cycle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include <spdlog/spdlog.h>

#include "kellib/guarded_logger.hpp"
#include "test_support.hpp"
#include "web/log_text.hpp"
#include "web/web_service.hpp"
#include "web_test_state.hpp"

using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::wait_for;

namespace {

// One client connection to the service on loopback.
class Client {
public:
    // `receive_buffer`, when given, makes a reader that stalls fill up soon. A client that does not
    // `wait` is left connecting (one of a flood).
    explicit Client(int port, int receive_buffer = 0, bool wait = true) {
        // A client that does not wait gets a non-blocking socket, so connect returns at once,
        // usually with EINPROGRESS. This lets a thousand be opened without blocking on the listen
        // queue.
        fd_ = ::socket(AF_INET, SOCK_STREAM | (wait ? 0 : SOCK_NONBLOCK), 0);
        // The receive buffer is set before connect so it applies to the connection from its start.
        if (receive_buffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // errno is read only when connect returned nonzero, because of the short-circuit. For a
        // waiting client, any failure leaves connected_ false.
        connected_ =
            ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || (!wait && errno == EINPROGRESS);
    }
    ~Client() { close(); }
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL keeps a send to a peer that already closed from raising SIGPIPE and ending the
    // test process. The result is dropped because tests judge what comes back; the (void)!
    // silences the unused-result warning.
    void send(const std::string& s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // Setting fd_ to -1 makes a second close, such as the destructor's after an explicit close, do
    // nothing.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Reads until `until` appears in what came so far, the peer closes, or the deadline passes.
    std::string read(const std::string& until = "", std::chrono::milliseconds deadline = 5s) {
        auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end && !closed_) {
            // The check runs before each receive, so text already gathered by an earlier read ends
            // the loop at once. An empty `until` reads until close or deadline.
            if (!until.empty() && got_.find(until) != std::string::npos) break;
            // 50 ms slices keep the deadline checked while waiting.
            receive_once(50);
        }
        return got_;
    }
    // Takes whatever has arrived, without waiting.
    const std::string& take_ready() {
        // receive_once(0) polls without waiting, so the loop stops at the first empty poll or at
        // the peer's close.
        while (!closed_ && receive_once(0)) {
        }
        return got_;
    }
    bool closed_by_peer() const { return closed_; }

private:
    // Appends what arrives within `wait_ms`; false when nothing came (the peer's close included).
    bool receive_once(int wait_ms) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout (0) or a poll error (-1) both mean nothing came and leave closed_ unchanged.
        if (::poll(&p, 1, wait_ms) <= 0) return false;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // 0 is an orderly close, and a negative result is an error such as a reset. Both mark the
        // connection closed, so closed_by_peer covers either.
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        got_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string got_;
};

struct Response {
    std::string status_line;
    std::string headers;
    std::string body;
    bool closed = false;
};

// Without a first CRLF and a blank line, the Response stays empty, so a partial reply fails status
// checks. For "HTTP/1.0 200 OK\r\nA: b\r\n\r\nx", eol=15 and end=21, so headers is substr(17, 6) =
// "A: b\r\n" and body is "x". The kept trailing CRLF ends the last header.
Response parse(const std::string& raw, bool closed) {
    Response r;
    auto eol = raw.find("\r\n");
    auto end = raw.find("\r\n\r\n");
    if (eol == std::string::npos || end == std::string::npos) return r;
    r.status_line = raw.substr(0, eol);
    r.headers = raw.substr(eol + 2, end - eol);
    r.body = raw.substr(end + 4);
    r.closed = closed;
    return r;
}

std::string header(const Response& r, const std::string& name) {
    auto p = r.headers.find(name + ": ");
    if (p == std::string::npos) return "<none>";
    auto e = r.headers.find("\r\n", p);
    return r.headers.substr(p + name.size() + 2, e - p - name.size() - 2);
}

// A running service on a port of the system's choice, with its own page and static folder.
class ServiceTest : public ::testing::Test {
protected:
    // Lays out bin/templates/index.html and bin/static/app.js under a temporary folder. It also
    // places secret.txt outside bin, with bin/static/link.txt linking to it. Only the template
    // folder goes into the options; the static rows still expect app.js from bin/static beside it.
    void SetUp() override {
        web_test::publish(stru, web_test::test_state());
        auto templates = tmp.path() / "bin" / "templates";
        std::filesystem::create_directories(templates);
        std::filesystem::create_directories(tmp.path() / "bin" / "static");
        std::ofstream(templates / "index.html") << "<p>page</p>\n";
        std::ofstream(tmp.path() / "bin" / "static" / "app.js") << "let x = 1;\n";
        std::ofstream(tmp.path() / "secret.txt") << "secret\n";
        std::filesystem::create_symlink(tmp.path() / "secret.txt", tmp.path() / "bin" / "static" / "link.txt");
        web::ServiceOptions o;
        // Port 0 lets the system pick a free port. SetUp waits until bound_port is nonzero before
        // any test connects, and fails if that takes over 5 s.
        o.port = 0;
        o.template_dir = templates;
        // Called before the service is built, so subclasses can change its options.
        adjust(o);
        service = std::make_unique<web::WebService>(stru, msgs, o);
        // run blocks until stopped, so it gets its own thread.
        thread = std::thread([this] { service->run(); });
        ASSERT_TRUE(wait_for([&] { return service->bound_port() != 0; }, 5s));
        port = service->bound_port();
    }
    void TearDown() override { stop(); }
    virtual void adjust(web::ServiceOptions&) {}
    void stop() {
        // A test may stop the service itself, and TearDown calls stop again. The joinable check
        // makes the second call do nothing.
        if (!thread.joinable()) return;
        // stop must come before join, since run returns only after stop.
        service->stop();
        thread.join();
    }
    // One request per fresh connection, with a Host header added. It reads until the service
    // closes or 5 s pass, and records whether the close happened.
    Response get(const std::string& request_line, const std::string& extra = "") {
        Client c(port);
        c.send(request_line + "\r\nHost: localhost\r\n" + extra + "\r\n");
        std::string raw = c.read();
        return parse(raw, c.closed_by_peer());
    }
    std::vector<std::string> queued() {
        std::vector<std::string> out;
        while (auto m = msgs.try_pop()) out.push_back(kel::Value(*m).repr());
        return out;
    }

    // Members are destroyed in reverse order, so the (already joined) thread and the service go
    // before the queue, state, temporary folder and log capture they use.
    LogCapture log;
    testing_support::TempDir tmp;
    router::PublishedState stru;
    router::MessageQueue msgs;
    std::unique_ptr<web::WebService> service;
    std::thread thread;
    int port = 0;
};

}  // namespace

TEST_F(ServiceTest, OneRequestPerConnectionWithHttp10StatusLinesAndLengths) {
    struct Case {
        std::string request, status_line, content_type;
        bool body;  // whether a body follows
    };
    // Every request is HTTP/1.1 or 1.0, and every status line is HTTP/1.0. HEAD, OPTIONS and the
    // empty "/nothing" send no body; the rest send one with a matching Content-Length.
    const Case cases[] = {
        {"GET /router HTTP/1.1", "HTTP/1.0 200 OK", "application/json", true},
        {"GET /api2/router/device HTTP/1.0", "HTTP/1.0 200 OK", "application/json", true},
        {"HEAD /router HTTP/1.1", "HTTP/1.0 200 OK", "application/json", false},
        {"GET /nothing HTTP/1.1", "HTTP/1.0 200 OK", "text/html; charset=utf-8", false},
        {"GET / HTTP/1.1", "HTTP/1.0 200 OK", "text/html; charset=utf-8", true},
        {"GET /static/app.js HTTP/1.1", "HTTP/1.0 200 OK", "text/javascript; charset=utf-8", true},
        {"GET /static/missing.js HTTP/1.1", "HTTP/1.0 404 Not Found", "text/html; charset=utf-8", true},
        {"GET /static/link.txt HTTP/1.1", "HTTP/1.0 404 Not Found", "text/html; charset=utf-8", true},
        {"GET /static/../../secret.txt HTTP/1.1", "HTTP/1.0 404 Not Found", "text/html; charset=utf-8", true},
        {"GET //x HTTP/1.1", "HTTP/1.0 404 Not Found", "text/html; charset=utf-8", true},
        {"POST /router HTTP/1.1", "HTTP/1.0 405 Method Not Allowed", "text/html; charset=utf-8", true},
        {"OPTIONS /router HTTP/1.1", "HTTP/1.0 200 OK", "text/html; charset=utf-8", false},
        {"GET /router/action HTTP/1.1", "HTTP/1.0 500 Internal Server Error", "text/html; charset=utf-8", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        Response r = get(c.request);
        EXPECT_EQ(r.status_line, c.status_line);
        EXPECT_EQ(header(r, "Content-Type"), c.content_type);
        // Each row is its own connection, which must be closed after its reply.
        EXPECT_TRUE(r.closed);  // closed after its one reply
        if (c.body) {
            EXPECT_FALSE(r.body.empty());
            EXPECT_EQ(header(r, "Content-Length"), std::to_string(r.body.size()));
        } else {
            EXPECT_EQ(r.body, "");
        }
    }
    EXPECT_EQ(get("GET / HTTP/1.1").body, "<p>page</p>\n");
    EXPECT_EQ(get("GET /api2/router/device HTTP/1.1").body, "\"nif\"\n");
    Response head = get("HEAD /router HTTP/1.1");
    // HEAD reports the Content-Length that a GET of the same URL has, though it sends no body.
    EXPECT_EQ(header(head, "Content-Length"), std::to_string(get("GET /router HTTP/1.1").body.size()));
    EXPECT_EQ(header(get("OPTIONS /router HTTP/1.1"), "Allow"), "GET, HEAD, OPTIONS");
    EXPECT_TRUE(log.contains("INFO", "silencing broken pipe error") == false);
    // Of these requests, only "/router/action" fails in its handler, so exactly one ERROR is
    // expected.
    EXPECT_EQ(log.messages("ERROR").size(), 1u);
}

TEST_F(ServiceTest, CommandsAreQueuedWholeAndASecondRequestOnTheConnectionIsNotRead) {
    Client c(port);
    // Two requests are written at once on one connection. Only the first is read and answered
    // before the close, so only the override is queued from it.
    c.send("GET /router/override/IORSH_DO_001/1 HTTP/1.1\r\n\r\nGET /router/action/quit HTTP/1.1\r\n\r\n");
    c.read();
    EXPECT_TRUE(c.closed_by_peer());
    get("HEAD /router/action/quit HTTP/1.1");
    get("GET /router/override/IORSH_DO_001/1+1 HTTP/1.1");
    // The quit comes from the HEAD request, and "1+1" queues nothing; order follows the requests.
    EXPECT_EQ(queued(), (std::vector<std::string>{"['router', 'set_override', 'IORSH_DO_001', 1]", "['router', 'quit']"}));
    EXPECT_TRUE(log.contains("DEBUG", "unable to eval \"1+1\", ignoring"));
}

// Requests from outside must not flood the log: what routes log goes through the flood guard,
// each kind of record counted on its own.
TEST_F(ServiceTest, RecordsOfManyRequestsPassTheFloodGuardByTheirForm) {
    // Records go to a sink the test can read. With 10 and 1h, the test expects ten records of each
    // form to be written and the other twenty summed up.
    auto sink = std::make_shared<testing_support::RecordSink>();
    auto previous = spdlog::default_logger();
    auto guarded = std::make_shared<kel::GuardedLogger>("guarded", std::vector<spdlog::sink_ptr>{sink}, 10, 1h);
    guarded->set_level(spdlog::level::debug);
    spdlog::set_default_logger(guarded);
    // Each of the 30 rounds logs one "setting ..." record, with value 0 or 1, and one "unable to
    // eval" record, with x0 to x29. The values differ, but each form is counted as one kind: 30
    // each, 10 written, 20 suppressed.
    for (int i = 0; i < 30; ++i) {
        get("GET /router/override/IORSH_DO_001/" + std::to_string(i % 2) + " HTTP/1.1");
        get("GET /router/override/IORSH_DO_001/x" + std::to_string(i) + " HTTP/1.1");
    }
    // The service stops first, so no connection thread logs after the default logger is swapped
    // back.
    stop();
    spdlog::set_default_logger(previous);  // closing the guarded logger writes what it still holds
    guarded.reset();
    // Summaries are told apart by "suppressed"; the other records by their opening words.
    int setting = 0, unable = 0;
    std::vector<std::string> summaries;
    for (const auto& r : sink->records()) {
        if (r.message.find("suppressed") != std::string::npos)
            summaries.push_back(r.message);
        else if (r.message.rfind("setting ", 0) == 0)
            ++setting;
        else if (r.message.rfind("unable to eval", 0) == 0)
            ++unable;
    }
    EXPECT_EQ(setting, 10);
    EXPECT_EQ(unable, 10);
    // Sorted because the two summaries may be written in either order.
    std::sort(summaries.begin(), summaries.end());
    EXPECT_EQ(summaries, (std::vector<std::string>{"setting ... suppressed 20 similar records",
                                                   "unable to eval \" ... suppressed 20 similar records"}));
}

TEST_F(ServiceTest, TemplateThatCannotBeReadIsA500WithTheErrorLogged) {
    // Removed after SetUp, so the service starts normally, and only reading the page at request
    // time fails.
    std::filesystem::remove(tmp.path() / "bin" / "templates" / "index.html");
    Response r = get("GET / HTTP/1.1");
    EXPECT_EQ(r.status_line, "HTTP/1.0 500 Internal Server Error");
    auto errors = log.messages("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    // Only the first line is compared; the exception text follows it.
    EXPECT_EQ(errors[0].substr(0, errors[0].find('\n')), "Exception on / [GET]");
}

TEST_F(ServiceTest, ClientsThatSendNothingOrGarbageOrLeaveDoNotDisturbTheService) {
    {
        // Connects and closes at once without sending anything.
        Client silent(port);  // connects and leaves
    }
    Client garbage(port);
    garbage.send("NOT HTTP\r\n\r\n");
    EXPECT_NE(garbage.read().find("400"), std::string::npos);
    Client huge(port);
    huge.send("GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n");
    EXPECT_NE(huge.read().find("400"), std::string::npos);
    // After all three, a normal request still gets its whole reply.
    EXPECT_EQ(get("GET /api2/router/device HTTP/1.1").body, "\"nif\"\n");
}

TEST_F(ServiceTest, StreamsSendTheViewAtOnceThenEveryPassUntilTheServiceStops) {
    Client a(port), b(port);
    // In the test state this value is 0, so the first event comes at once, before any new state is
    // published.
    a.send("GET /stream/router/connected HTTP/1.1\r\n\r\n");
    std::string first = a.read("data: 0\n\n");
    Response ra = parse(first, false);
    EXPECT_EQ(ra.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(header(ra, "Content-Type"), "text/event-stream; charset=utf-8");
    // The stream stays open, so no length can be given.
    EXPECT_EQ(header(ra, "Content-Length"), "<none>");
    // Waiting here fixes the order of the two "added stream" lines that the end of the test
    // compares.
    ASSERT_TRUE(wait_for([&] { return service->stream_count() == 1; }, 5s));
    // Empty segments are dropped; in the test state this override is null.
    b.send("GET /stream//router/overrides/IORSH_DO_001/ HTTP/1.1\r\n\r\n");
    EXPECT_NE(b.read("data: null\n\n").find("data: null\n\n"), std::string::npos);
    ASSERT_TRUE(wait_for([&] { return service->stream_count() == 2; }, 5s));

    // A new state reaches both streams within a pass or two.
    auto st = web_test::test_state();
    // Both watched values change, so each stream's next event carries 1.
    st.connected = 1;
    st.overrides.mut_map().put("IORSH_DO_001", 1);
    web_test::publish(stru, st);
    EXPECT_NE(a.read("data: 1\n\n").find("data: 1\n\n"), std::string::npos);
    EXPECT_NE(b.read("data: 1\n\n").find("data: 1\n\n"), std::string::npos);

    // A client that leaves is noticed at a following event.
    b.close();
    // Waiting for the count makes "removed stream (currently: 1)" come before "server stopped" in
    // the log.
    ASSERT_TRUE(wait_for([&] { return service->stream_count() == 1; }, 5s));

    stop();
    a.read();
    // Stopping the service ends the remaining stream and closes its connection.
    EXPECT_TRUE(a.closed_by_peer());
    std::vector<std::string> lines;
    for (const auto& r : log.records())
        // (The publisher's first line, "starting diff thread loop", comes whenever its thread runs.)
        if (r.message.find("stream") != std::string::npos || r.message == "joining diff thread" ||
            r.message == "stopped diff thread loop" ||
            r.message == "web exit" || r.message == "server stopped")
            lines.push_back(r.message);
    // The last stream ends on its end marker, which its thread may take before or after the
    // publisher logs its last line.
    auto last = std::find(lines.begin(), lines.end(), "stopped diff thread loop");
    ASSERT_NE(last, lines.end());
    // With that line removed, the order of the rest is fixed and can be compared whole.
    lines.erase(last);
    EXPECT_EQ(lines, (std::vector<std::string>{"added stream (currently: 1)", "added stream (currently: 2)",
                                               "removed stream (currently: 1)", "server stopped", "joining diff thread",
                                               "removed stream (currently: 0)", "web exit"}));
}

TEST_F(ServiceTest, StreamOfTheWholeStateAndHeadOfAStream) {
    Client c(port);
    c.send("GET /stream HTTP/1.1\r\n\r\n");
    std::string got = c.read("\n\n");
    // The first event of the whole-state stream is the whole state as JSON, beginning with the
    // router entry.
    auto data = got.find("data: {\"router\": {\"mem\": \"<KelVazUd>\", \"device\": \"nif\"");
    EXPECT_NE(data, std::string::npos) << got.substr(0, 300);
    Response head = get("HEAD /stream/router HTTP/1.1");
    EXPECT_EQ(head.status_line, "HTTP/1.0 200 OK");
    // HEAD of a stream answers 200 with no body.
    EXPECT_EQ(head.body, "");
}

TEST(ServiceLifeCycle, StopBeforeTheSocketExistsEndsRunAtOnce) {
    LogCapture log;
    router::PublishedState stru;
    router::MessageQueue msgs;
    web::ServiceOptions o;
    o.port = 0;
    web::WebService service(stru, msgs, o);
    // Stop is requested before run, so run must return within 900 ms. It still logs the whole
    // start and stop sequence, with the port named as configured.
    service.stop();
    auto t0 = std::chrono::steady_clock::now();
    service.run();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
    std::vector<std::string> want{"starting diff thread loop", "listening on port 0", "server stopped",
                                  "joining diff thread", "stopped diff thread loop", "web exit"};
    auto got = log.records();
    std::vector<std::string> msgs_only;
    for (const auto& r : got) msgs_only.push_back(r.message);
    // The publisher's first line may come before or after "listening on port".
    std::sort(want.begin(), want.end());
    std::sort(msgs_only.begin(), msgs_only.end());
    EXPECT_EQ(msgs_only, want);
}

TEST(ServiceLifeCycle, PortTakenEndsTheWebThreadWithTheFailureOnStandardError) {
    // The blocker binds the IPv6 wildcard on a port of the system's choice. getsockname reads that
    // port back, and the service is then told to use it.
    int blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);

    LogCapture log;
    router::PublishedState stru;
    router::MessageQueue msgs;
    web::ServiceOptions o;
    o.port = ntohs(a.sin6_port);
    web::WebService service(stru, msgs, o);
    // Captured before run, since the failure goes straight to standard error rather than to the
    // log.
    testing::internal::CaptureStderr();
    service.run();  // returns: no server to serve
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("web service failed: cannot listen on port " + std::to_string(o.port)), std::string::npos) << err;
    // The failure leaves no ERROR record and no "web exit" line.
    EXPECT_TRUE(log.messages("ERROR").empty());
    EXPECT_FALSE(log.contains("INFO", "web exit"));
    service.stop();  // finds nothing to stop
    ::close(blocker);
}

TEST(StreamHub, QueueKeepsTheNewestViewAndLateStreamsEndAtOnce) {
    LogCapture log;
    web::StreamQueue q;
    // With a reader that has not taken anything, the second put replaces the first.
    q.put(1);
    q.put(2);  // a slow reader gets the newest view only
    q.end();
    // The held view is taken first; after it, the end marker makes take return nullopt.
    EXPECT_EQ(q.take(), std::optional<kel::Value>(2));
    EXPECT_EQ(q.take(), std::nullopt);

    int passes = 0;
    // Each pass yields path size × 10 plus the pass count. For the path {"router"} on the first
    // pass, that is 1 × 10 + 1 = 11.
    web::StreamHub hub([&](const web::Path& p) { return kel::Value(p.size() * 10 + static_cast<std::size_t>(++passes)); });
    auto sub = hub.subscribe(web::Path{"router"});
    ASSERT_TRUE(sub);
    hub.publish_once();
    EXPECT_EQ(sub->queue.take(), std::optional<kel::Value>(11));
    // From here, the publisher's own thread runs passes.
    hub.start();
    EXPECT_TRUE(sub->queue.take().has_value());  // the publisher's passes
    hub.stop();
    // Drains values until the end marker gives nullopt.
    while (sub->queue.take()) {
    }
    // Once the hub has stopped, subscribe returns nothing, which ends a stream that arrives late.
    EXPECT_FALSE(hub.subscribe(web::Path{}));  // after the end markers: refused, the stream ends
    hub.unsubscribe(sub);
    EXPECT_EQ(hub.count(), 0u);
    EXPECT_EQ(log.messages("DEBUG"), (std::vector<std::string>{"added stream (currently: 1)", "starting diff thread loop",
                                                               "joining diff thread", "stopped diff thread loop",
                                                               "removed stream (currently: 0)"}));
}

// ---- The service under abuse: it stays up, its bounds hold, every thread ends, it stops soon. ----

namespace {

// Counts the entries of /proc/self/task, one per thread of this process.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Standard error into a file while it lives (the access lines are written there directly).
class StderrToFile {
public:
    // Standard error is flushed before fd 2 is swapped, so text already buffered goes to the old
    // target. The original fd is kept in saved_, and the opened file's own fd is closed once it is
    // duplicated onto fd 2.
    explicit StderrToFile(const std::filesystem::path& file) : file_(file) {
        ::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrToFile() { restore(); }
    // The swap is undone only once, since saved_ is then -1. Every call, the destructor's
    // included, returns the whole file read anew.
    std::string restore() {
        if (saved_ >= 0) {
            ::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
        std::ifstream in(file_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path file_;
    int saved_ = -1;
};

// Short request and send times, so that the bounds show within a test's time.
class AbuseTest : public ServiceTest {
protected:
    // With one second for a request and for a send, slow clients are cut off within the test.
    void adjust(web::ServiceOptions& o) override {
        o.limits.request_time = 1s;
        o.limits.send_time = 1s;
    }
    // Stops the service; tells how long that took.
    std::chrono::milliseconds timed_stop() {
        auto t0 = std::chrono::steady_clock::now();
        stop();
        auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        // Recorded in the test report as well as printed.
        RecordProperty("shutdown_ms", static_cast<int>(took.count()));
        std::printf("shutdown took %lld ms\n", static_cast<long long>(took.count()));
        return took;
    }
    bool answers_normally() { return get("GET /api2/router/device HTTP/1.1").body == "\"nif\"\n"; }

    const std::size_t threads_without_service = thread_count();  // taken before SetUp starts any
};

}  // namespace

// The listening queue is short, so a flood is taken in waves as the clients' connects are retried;
// the service holds at most 256 connections at once and refuses the rest with a 503.
TEST_F(ServiceTest, AThousandConnectionsAtOnceAreHeldToTheLimitAndTheRestRefused) {
    // The baseline with the service running, before any client connects.
    const std::size_t threads_serving = thread_count();
    std::vector<std::unique_ptr<Client>> clients;
    // Non-blocking connects, so all 1000 are started without waiting.
    for (int i = 0; i < 1000; ++i) clients.push_back(std::make_unique<Client>(port, 0, false));
    std::size_t connecting = 0;
    for (auto& c : clients) connecting += c->connected();
    // Each must count as connecting, either at once or in progress.
    EXPECT_EQ(connecting, 1000u);
    std::size_t most_threads = 0, refused = 0;
    // Samples the thread count for its peak. It then counts clients that got a 503 and were
    // closed; take_ready also keeps their sockets drained.
    auto count_refused = [&] {
        most_threads = std::max(most_threads, thread_count());
        refused = 0;
        for (auto& c : clients)
            if (c->take_ready().find("503 Service Unavailable") != std::string::npos && c->closed_by_peer())
                ++refused;
        return refused;
    };
    EXPECT_TRUE(wait_for([&] { return count_refused() > 0; }, 20s));
    // Meanwhile a client gets a whole reply: the service is up, if busy.
    EXPECT_TRUE(wait_for(
        [&] {
            auto r = get("GET /api2/router/device HTTP/1.1").status_line;
            return r == "HTTP/1.0 503 Service Unavailable" || r == "HTTP/1.0 200 OK";
        },
        20s));
    count_refused();
    std::printf("refused %zu of 1000, at most %zu threads (%zu before)\n", refused, most_threads,
                threads_serving);
    // The peak stays within the baseline plus the 256 connections held.
    EXPECT_LE(most_threads, threads_serving + 256);
    // Destroying the clients closes every socket. Normal replies must then return, and the thread
    // count must fall back to the baseline.
    clients.clear();
    EXPECT_TRUE(wait_for([&] { return get("GET /api2/router/device HTTP/1.1").body == "\"nif\"\n"; }, 20s));
    EXPECT_TRUE(wait_for([&] { return thread_count() == threads_serving; }, 20s));
}

TEST_F(AbuseTest, SlowClientsAreCutOffAtTheRequestTimeWhileOthersAreServed) {
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 20; ++i) {
        slow.push_back(std::make_unique<Client>(port));
        // The other half send only the dribbled bytes that follow, which never form a request
        // line.
        if (i % 2 == 0) slow.back()->send("GET /router HTTP/1.1\r\nX-Slow: ");  // half send nothing at all
    }
    // They keep dribbling a byte at a time, three times as long as a request may take.
    auto until = std::chrono::steady_clock::now() + 3s;
    bool served = true;
    while (std::chrono::steady_clock::now() < until) {
        for (auto& c : slow) {
            c->send("a");
            // Keeps each client's receive side drained and notices a close.
            c->take_ready();
        }
        // Once any round fails, served stays false.
        served = served && answers_normally();
        std::this_thread::sleep_for(100ms);  // the slow client's pace
    }
    EXPECT_TRUE(served);
    for (std::size_t i = 0; i < slow.size(); ++i) {
        SCOPED_TRACE(i);
        // The comma operator takes the ready data first, then reports whether the peer has closed.
        EXPECT_TRUE(wait_for([&] { return slow[i]->take_ready(), slow[i]->closed_by_peer(); }, 5s));
        // The 400 reply arrives before the close, so the close is passed as already known.
        EXPECT_EQ(parse(slow[i]->take_ready(), true).status_line, "HTTP/1.0 400 Bad Request");
    }
}

TEST_F(AbuseTest, MalformedAndOversizedRequestsAreRefusedAndClosed) {
    std::string many_headers = "GET /router HTTP/1.1\r\n";
    for (int i = 0; i < 2000; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
    // From the cases: an overlong request line, a huge header, too many headers, a body over its
    // bound, a negative or doubled length, chunked encoding, control bytes in the URL, a NUL in a
    // header, an empty header name, a bad version, and newlines alone.
    const std::string cases[] = {
        "NOT HTTP\r\n\r\n",
        "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",  // URL beyond the header bound
        "GET /router HTTP/1.1\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n",  // one huge header
        many_headers + "\r\n",
        "POST /router HTTP/1.1\r\nContent-Length: 100000\r\n\r\n",  // body beyond its bound
        "GET /router HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
        "GET /router HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
        "GET /router HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
        "GET /router\x01\x1b HTTP/1.1\r\n\r\n",
        std::string("GET /router HTTP/1.1\r\nX-Nul: a\0b\r\n\r\n", 36),
        "GET /router HTTP/1.1\r\n: no name\r\n\r\n",
        "GET /router HTTP/x.y\r\n\r\n",
        std::string(10000, '\n'),
    };
    for (const auto& request : cases) {
        // The trace text is escaped so control bytes do not reach the test output raw.
        SCOPED_TRACE(web::log_safe(request.substr(0, 60)));
        Client c(port);
        c.send(request);
        std::string raw = c.read();
        Response r = parse(raw, c.closed_by_peer());
        // Any 4xx is accepted; each connection must also be closed.
        EXPECT_EQ(r.status_line.substr(0, 10), "HTTP/1.0 4");
        EXPECT_TRUE(r.closed);
    }
    EXPECT_TRUE(answers_normally());
    // Refusing these requests logs no ERROR.
    EXPECT_TRUE(log.messages("ERROR").empty());
}

TEST_F(AbuseTest, TheStaticRouteNeverLeavesItsFolder) {
    // Links a folder inside static to the temporary folder, which holds the secret.
    std::filesystem::create_directory_symlink(tmp.path(), tmp.path() / "bin" / "static" / "out");
    const std::string secret = (tmp.path() / "secret.txt").string();
    const std::string cases[] = {
        "/static/../secret.txt",
        "/static/%2e%2e/%2e%2e/secret.txt",
        "/static/%2E%2E%2f%2E%2E%2fsecret.txt",
        "/static/..%2f..%2fsecret.txt",
        "/static/.%2e/.%2e/secret.txt",
        "/static/..%5c..%5csecret.txt",
        "/static/./../../secret.txt",
        "/static/app.js/../../../secret.txt",
        "/static/" + secret,
        "/static//" + secret,
        "/static/%2f" + secret.substr(1),
        "/static/link.txt",        // a link to a file outside
        "/static/out/secret.txt",  // a linked folder outside
        "/static/app.js%00.txt",
        "/static/%252e%252e/%252e%252e/secret.txt",
    };
    for (const auto& target : cases) {
        SCOPED_TRACE(target);
        Response r = get("GET " + target + " HTTP/1.1");
        // No target may return the secret. A 200 is allowed only with an empty body, as for a path
        // no route serves.
        EXPECT_EQ(r.body.find("secret"), std::string::npos);
        if (r.status_line == "HTTP/1.0 200 OK") {
            EXPECT_EQ(r.body, "");  // no static route at all: nothing here
        }
    }
    // The real static file is still served afterwards.
    EXPECT_EQ(get("GET /static/app.js HTTP/1.1").body, "let x = 1;\n");
}

TEST_F(AbuseTest, ControlCharactersInUrlsNeverReachALogLineRaw) {
    // Access lines are written to standard error, so it is sent to a file and read back.
    StderrToFile err(tmp.path() / "stderr.txt");
    const std::string targets[] = {
        "/router/override/%1b%5b31mX%0d%0aINFO%20forged/1",  // the name: "setting ..." line
        "/router/override/IORSH_DO_001/%0a%07%1b",           // the value: "unable to eval ..." line
        "/router/action/%0d%0aquit",
        "/api2/%0d%0a%1b%5b2J",
        "/" + std::string(200, '%') + "0a",
    };
    for (const auto& t : targets) get("GET " + t + " HTTP/1.1");
    get("GET /router\x1b[2J HTTP/1.1");  // raw: refused before any routing
    std::vector<std::string> access;
    std::string all = err.restore();
    // Splits the text on '\n'. Only access lines, marked by " - - [", are kept, without their
    // newline.
    for (std::size_t at = 0, eol; (eol = all.find('\n', at)) != std::string::npos; at = eol + 1)
        if (auto line = all.substr(at, eol - at); line.find(" - - [") != std::string::npos)
            access.push_back(line);
    auto has_raw_control = [](const std::string& s) {
        for (unsigned char c : s)
            if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
        return false;
    };
    // Five encoded targets plus the raw one give six lines; one per request shows that no request
    // split its line.
    EXPECT_EQ(access.size(), 6u) << web::log_safe(all);  // one whole line per request
    for (const auto& line : access) EXPECT_FALSE(has_raw_control(line)) << web::log_safe(line);
    for (const auto& r : log.records()) {
        SCOPED_TRACE(web::log_safe(r.message));
        EXPECT_FALSE(has_raw_control(r.message));
    }
    // The decoded value appears in the log only as escape text.
    EXPECT_TRUE(log.contains("DEBUG", "unable to eval \"\\n\\x07\\x1b\", ignoring"));
}

TEST_F(AbuseTest, StalledStreamReadersAndHeldConnectionsEndWithTheShutdown) {
    std::vector<std::unique_ptr<Client>> stalled, idle;
    for (int i = 0; i < 30; ++i) {
        // A 1024-byte receive buffer makes these non-reading streams back up soon.
        stalled.push_back(std::make_unique<Client>(port, 1024));
        stalled.back()->send("GET /stream HTTP/1.1\r\n\r\n");  // and never read again
    }
    ASSERT_TRUE(wait_for([&] { return service->stream_count() == 30; }, 10s));
    // New views keep coming while the readers stall: each stream holds only the newest.
    for (int i = 0; i < 20; ++i) {
        auto st = web_test::test_state();
        st.seq = i;
        // Each publish gives every stalled stream a new view, while normal requests must still be
        // answered.
        web_test::publish(stru, st);
        EXPECT_TRUE(answers_normally());
    }
    for (int i = 0; i < 150; ++i) {
        idle.push_back(std::make_unique<Client>(port));
        if (i % 3 == 0) idle.back()->send("GET /rou");  // half a request
    }
    EXPECT_TRUE(answers_normally());
    // Stopping must take under 5 s, despite stalled streams and connections holding half a
    // request.
    EXPECT_LT(timed_stop(), 5s);
    // Connection threads given up at the shutdown end on their own within moments.
    EXPECT_TRUE(wait_for([&] { return thread_count() == threads_without_service; }, 5s));
}
