#include "web/my_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <system_error>

namespace web {
namespace {

// As deep as the connections the service holds: a flood of connects is taken in at once and the
// surplus refused with a 503, instead of the kernel dropping handshakes that clients (a normal one
// among them) then retry for seconds with growing back-off.
int backlog_for(std::size_t max_connections) {
    return static_cast<int>(std::clamp<std::size_t>(max_connections, 5, 4096));
}
constexpr int accept_wait_ms = 1000;

// A connection's thread needs little stack. With the system default (8 MiB) the C library keeps
// only a few finished stacks for reuse, so every new connection would map and fault in a fresh
// one; at this size the cache holds far more than the usual number of open connections.
constexpr std::size_t connection_stack_bytes = 512 * 1024;

// Starts `body` on a detached thread of the connection stack size; false when the system has no
// thread to give. The thread inherits the caller's scheduling (the web threads run below the loop).
bool start_connection_thread(std::function<void()> body) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, connection_stack_bytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* owned = new std::function<void()>(std::move(body));
    pthread_t id;
    const int r = pthread_create(
        &id, &attr,
        [](void* p) -> void* {
            std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(p));
            (*run)();
            return nullptr;
        },
        owned);
    pthread_attr_destroy(&attr);
    if (r != 0) delete owned;
    return r == 0;
}

// Refuses a connection beyond the limit with a short reply that never blocks.
void refuse(int fd) {
    static constexpr char busy[] =
        "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\nserver busy\n";
    (void)::send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

}  // namespace

std::string peer_text(const void* p) {
    const auto* ss = static_cast<const sockaddr_storage*>(p);
    char buf[INET6_ADDRSTRLEN] = "?";
    if (ss->ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(ss);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
            ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
        else
            ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    } else if (ss->ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ss)->sin_addr, buf, sizeof buf);
    }
    return buf;
}

MyServer::MyServer(int port, Handler handler, std::size_t max_connections)
    : handler_(std::move(handler)), max_connections_(max_connections) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // Address reuse lets a restarted router take its port back at once. Not for port 0: there the
    // system could hand out a port that another reusing socket holds, and listen would fail.
    int one = 1;
    if (port != 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, backlog_for(max_connections)) != 0) {
        int e = errno;
        ::close(fd_);
        throw std::system_error(e, std::generic_category(), "cannot listen on port " + std::to_string(port));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin6_port);
}

MyServer::~MyServer() { server_close(); }

void MyServer::serve_forever(const std::atomic<bool>& stop_requested) {
    _do_serve.store(true);
    while (_do_serve.load() && !stop_requested.load()) handle_one(stop_requested);
}

void MyServer::handle_one(const std::atomic<bool>& stop_requested) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, accept_wait_ms) <= 0 || stop_requested.load()) return;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (active_ >= max_connections_) {
            refuse(c);
            return;
        }
        ++active_;
    }
    std::string who = peer_text(&peer);
    const bool started = start_connection_thread([this, c, who] {
        handler_(c, who);
        // The last touch of the server: closing may destroy it right after.
        std::lock_guard<std::mutex> guard(lock_);
        if (--active_ == 0) all_done_.notify_all();
    });
    if (!started) {  // no thread to be had: the client is refused
        refuse(c);
        std::lock_guard<std::mutex> guard(lock_);
        --active_;
    }
}

bool MyServer::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(lock_);
    return all_done_.wait_for(lock, limit, [this] { return active_ == 0; });
}

void MyServer::server_close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    std::unique_lock<std::mutex> lock(lock_);
    all_done_.wait(lock, [this] { return active_ == 0; });
}

}  // namespace web
