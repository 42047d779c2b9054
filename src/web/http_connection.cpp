// The one place that speaks HTTP through Boost.Beast (it compiles slowly; keep it to this file).
#include "web/http_connection.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>


#include "kellib/log.hpp"
#include "kellib/logging.hpp"
#include "web/state_view.hpp"
#include "web/json_text.hpp"
#include "web/log_text.hpp"
#include "web/routes.hpp"

namespace web {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// A blocking stream over the connection's socket whose reads keep to a deadline and whose writes
// give up after a time without progress or when the server closes. (Asio's own blocking calls
// wait without end once the socket would block.)
class TimedSocket {
public:
    // The read deadline starts at construction, so request_time bounds the whole request over all
    // read_some calls.
    TimedSocket(int fd, const ConnectionLimits& limits, const std::atomic<bool>& closing)
        : fd_(fd), limits_(limits), closing_(closing), read_deadline_(Clock::now() + limits.request_time) {}

    using executor_type = net::any_io_executor;

    // Fills only the first non-empty buffer. It polls in slices of at most 100 ms, so the closing
    // flag is seen within that time.
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        ec = {};
        net::mutable_buffer b = first_buffer(buffers);
        if (b.size() == 0) return 0;
        for (;;) {
            // Example: with 250 ms left, poll waits 100, 100, then 50 ms, and the next pass
            // returns timed_out.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(read_deadline_ - Clock::now()).count();
            if (left <= 0 || closing_.load()) {
                ec = net::error::timed_out;
                return 0;
            }
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
            if (r < 0 && errno != EINTR) return fail(ec);
            // A poll timeout or interruption loops back to recheck the deadline and the closing
            // flag.
            if (r <= 0) continue;
            ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n == 0) {
                ec = net::error::eof;
                return 0;
            }
            if (errno != EAGAIN && errno != EINTR) return fail(ec);
        }
    }
    // The throwing overload that Beast's synchronous stream calls use beside the error-code one.
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        boost::system::error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    // Sends first and polls only when the kernel buffer is full. send_time restarts with each
    // call, so it bounds one stalled write, not the whole reply. MSG_NOSIGNAL gives EPIPE instead
    // of a SIGPIPE.
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
        ec = {};
        net::const_buffer b = first_buffer(buffers);
        if (b.size() == 0) return 0;
        auto give_up = Clock::now() + limits_.send_time;
        for (;;) {
            ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                // The running total lets serve_connection measure header and body bytes by
                // differences.
                sent_ += static_cast<std::size_t>(n);
                return static_cast<std::size_t>(n);
            }
            if (errno != EAGAIN && errno != EINTR) return fail(ec);
            if (Clock::now() >= give_up || closing_.load()) {
                ec = net::error::timed_out;
                return 0;
            }
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
    }
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers) {
        boost::system::error_code ec;
        std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    std::size_t sent() const { return sent_; }

private:
    // Beast accepts partial transfers, so one buffer per call is enough; if every buffer is empty,
    // the empty first one is returned and the caller returns 0.
    template <class Buffers>
    static auto first_buffer(const Buffers& buffers) {
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it)
            if ((*it).size() != 0) return *it;
        return *net::buffer_sequence_begin(buffers);
    }
    // Must run right after the failing call, before anything else can change errno.
    std::size_t fail(boost::system::error_code& ec) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
    }

    int fd_;
    const ConnectionLimits& limits_;
    const std::atomic<bool>& closing_;
    Clock::time_point read_deadline_;
    std::size_t sent_ = 0;
};

// Writes every byte of `text` or throws.
void write_all(TimedSocket& s, std::string_view text) {
    // net::write repeats write_some until everything is written and throws on the first error.
    net::write(s, net::buffer(text.data(), text.size()));
}

// Nothing when the file cannot be opened or a read fails; an empty file gives an empty text.
std::optional<std::string> read_whole_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(s).str();
}

// A file of the static folder, never one outside it (through links included).
std::optional<std::string> read_static(const std::filesystem::path& dir, const std::string& name) {
    // canonical resolves links and dot segments in both paths; a missing file makes it fail, so
    // nothing is returned.
    std::error_code ec;
    auto root = std::filesystem::canonical(dir, ec);
    if (ec) return std::nullopt;
    auto file = std::filesystem::canonical(root / name, ec);
    if (ec || !std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    auto rel = file.lexically_relative(root);
    // Example: root /srv/static and file /srv/x give "../x", whose first part refuses it.
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return read_whole_file(file);
}

// The HTTP date form, always in GMT through gmtime_r.
std::string http_date(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// Line format: peer, two dashes, local time in brackets, quoted request line, status and body
// bytes.
void access_line(const std::string& peer, const std::string& request_line, int status, std::size_t bytes) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%d/%b/%Y %H:%M:%S", &tm);
    std::string line = peer + " - - [" + stamp + "] \"" + log_safe(request_line) + "\" " + std::to_string(status) +
                       " " + std::to_string(bytes) + "\n";
    // One write: lines of different connections never mix.
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void log_records(const std::vector<LogRecord>& records) {
    for (const auto& r : records) {
        switch (r.level) {
        case LogRecord::Level::Debug: kel::log::record_text(spdlog::level::debug, r.form, r.text); break;
        case LogRecord::Level::Info: kel::log::record_text(spdlog::level::info, r.form, r.text); break;
        case LogRecord::Level::Error: kel::log::record_text(spdlog::level::err, r.form, r.text); break;
        }
    }
}

// An HTTP/1.0 response with an exact Content-Length; for HEAD the length describes the body that
// is left out.
http::response<http::string_body> plain_response(const Reply& reply, bool head) {
    http::response<http::string_body> res;
    res.version(10);
    res.result(static_cast<unsigned>(reply.status));
    res.set(http::field::server, "router/10.0");
    res.set(http::field::date, http_date(std::time(nullptr)));
    if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
    if (reply.allow_header) res.set(http::field::allow, boost::beast::string_view(allowed_methods.data(), allowed_methods.size()));
    res.content_length(reply.body.size());
    if (!head) res.body() = reply.body;
    return res;
}

// The event stream: the first view at once, then whatever the publisher puts, until its end
// marker or the client is gone.
void serve_stream(TimedSocket& s, const Reply& reply, bool head, ServiceContext& ctx) {
    // No Content-Length is set, so under HTTP/1.0 the stream ends only when the connection closes.
    http::response<http::empty_body> res;
    res.version(10);
    res.result(http::status::ok);
    res.set(http::field::server, "router/10.0");
    res.set(http::field::date, http_date(std::time(nullptr)));
    res.set(http::field::content_type, reply.content_type);
    res.set(http::field::cache_control, "no-cache");
    http::response_serializer<http::empty_body> sr(res);
    http::write_header(s, sr);
    if (head) return;
    // Each view becomes one server-sent event: a data line, then a blank line.
    auto event = [](const kel::Value& view) { return "data: " + event_form(view) + "\n\n"; };
    // The first event comes from the current state, so the client has data before the next
    // publish.
    write_all(s, event(get_info(lookup_path(stru_value(ctx.stru), reply.stream_path))));
    auto sub = ctx.hub.subscribe(reply.stream_path);
    if (!sub) return;  // the service is stopping: no end marker will come
    // Unsubscribes on every exit, including a write that throws because the client has gone.
    struct Leave {
        StreamHub& hub;
        const std::shared_ptr<Subscription>& sub;
        ~Leave() { hub.unsubscribe(sub); }
    } leave{ctx.hub, sub};
    while (auto view = sub->queue.take()) write_all(s, event(*view));
}

}  // namespace

kel::Value stru_value(const router::PublishedState& stru) { return router::published_view(stru); }

// Every path closes fd, the early returns included. Exceptions from reading, routing or writing
// are caught at the end, so only this connection ends.
void serve_connection(int fd, const std::string& peer, ServiceContext& ctx) {
    // TCP_NODELAY sends small writes such as single events at once instead of holding them back.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    TimedSocket s(fd, ctx.limits, ctx.closing);
    std::string request_line;
    int status = 0;
    try {
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        // Headers or a body above these limits make the read fail and end in the 400 reply below.
        parser.header_limit(static_cast<std::uint32_t>(ctx.limits.max_header_bytes));
        parser.body_limit(ctx.limits.max_body_bytes);
        boost::system::error_code ec;
        http::read(s, buffer, parser, ec);
        if (ec) {
            // A client that connects and closes without sending gets no reply and no access line.
            if (ec == net::error::eof && buffer.size() == 0 && !parser.got_some()) {
                ::close(fd);
                return;  // connected and left without a word
            }
            // Any other read failure, such as a timeout, answers 400 and logs an empty request
            // line.
            status = 400;
            Reply bad;
            bad.status = 400;
            bad.content_type = "text/plain; charset=utf-8";
            bad.body = "bad request\n";
            http::write(s, plain_response(bad, false));
            access_line(peer, "", status, bad.body.size());
            ::close(fd);
            return;
        }
        const auto& req = parser.get();
        std::string method(req.method_string());
        std::string target(req.target());
        // Beast stores the version as major*10+minor, e.g. 11 gives "HTTP/1.1".
        request_line = method + " " + target + " HTTP/" + std::to_string(req.version() / 10) + "." +
                       std::to_string(req.version() % 10);
        bool head = method == "HEAD";

        RouteResult r = route(method, target, stru_value(ctx.stru));
        log_records(r.log);
        // The command is queued before the reply is written, so it still counts when the write
        // fails.
        if (r.command) ctx.msgs.push(std::move(*r.command));
        Reply& reply = r.reply;
        // Pages are read from template_dir; static files go through read_static's containment
        // check. A missing page logs an error and sends error_page, and a missing static file
        // sends not_found_page.
        if (reply.kind == Reply::Kind::Page || reply.kind == Reply::Kind::StaticFile) {
            auto body = reply.kind == Reply::Kind::Page ? read_whole_file(ctx.template_dir / reply.file)
                                                        : read_static(ctx.static_dir, reply.file);
            if (body) {
                reply.body = std::move(*body);
            } else if (reply.kind == Reply::Kind::Page) {
                kel::log::error("Exception on {} [{}]\nFileNotFoundError: template {} not found", log_safe(std::string(req.target())),
                              log_safe(method), log_safe((ctx.template_dir / reply.file).string()));
                reply = error_page();
            } else {
                reply = not_found_page();
            }
        }
        status = reply.status;
        std::size_t before = s.sent();
        // A Stream reply whose status is not 200 goes out as a plain response.
        if (reply.kind == Reply::Kind::Stream && status == 200) {
            try {
                serve_stream(s, reply, head, ctx);
            } catch (...) {
                access_line(peer, request_line, status, s.sent() - before);
                throw;
            }
            access_line(peer, request_line, status, s.sent() - before);
        } else {
            auto res = plain_response(reply, head);
            http::response_serializer<http::string_body> sr(res);
            http::write_header(s, sr);
            // Subtracting the header bytes leaves only body bytes for the access line, which is 0
            // for HEAD.
            std::size_t header_bytes = s.sent() - before;
            if (!head) http::write(s, sr);
            access_line(peer, request_line, status, s.sent() - before - header_bytes);
        }
    } catch (const std::exception&) {
        // Timeouts, closed peers and failures to write all end here with this one info line.
        kel::log::info("silencing broken pipe error");
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

}  // namespace web
