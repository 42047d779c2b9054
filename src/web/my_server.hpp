#pragma once
// The listening half of the HTTP server: an IPv6 socket on all addresses with address reuse and a
// listen backlog as deep as the connection limit, a 1 s wait for each connection, and one thread
// per accepted connection. The serving loop ends when `_do_serve` is cleared or the stop request
// is set; closing waits for every connection thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace web {

class MyServer {
public:
    // Serves one accepted connection (the socket, the client's address as text) and closes it.
    using Handler = std::function<void(int fd, const std::string& peer)>;

    // Opens, binds and listens; throws std::system_error when the port cannot be opened.
    MyServer(int port, Handler handler, std::size_t max_connections);
    ~MyServer();
    MyServer(const MyServer&) = delete;
    MyServer& operator=(const MyServer&) = delete;

    // The port the socket is bound to (the chosen one when asked for port 0).
    int port() const { return port_; }

    // Sets `_do_serve`, then accepts connections while it is set and `stop_requested` is not.
    void serve_forever(const std::atomic<bool>& stop_requested);
    void shutdown() { _do_serve.store(false); }
    // Waits at most `limit` for every connection thread to end; tells whether they have.
    bool wait_idle(std::chrono::milliseconds limit);
    // Closes the listening socket and waits until every connection thread has ended.
    void server_close();

    std::atomic<bool> _do_serve{false};

private:
    void handle_one(const std::atomic<bool>& stop_requested);

    int fd_ = -1;
    int port_ = 0;
    Handler handler_;
    std::size_t max_connections_;
    std::mutex lock_;
    std::condition_variable all_done_;
    std::size_t active_ = 0;
};

// The client's address as the access line shows it.
std::string peer_text(const void* sockaddr_storage_ptr);

}  // namespace web
