// Servers on 127.0.0.1 for upload tests: a small HTTP/1.1 server that answers every request with
// one fixed status and keeps what it received, and one that never answers.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mirvo::plugin::testing {

// One request as PutServer parsed it. A header name that appears twice keeps only its last value.
struct ReceivedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
};

// A listening socket on 127.0.0.1 at a port of the system's choosing, which `port` receives.
inline int listen_on_loopback(std::uint16_t& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the zero-initialised address, so bind takes any free port, and
    // getsockname then reads back which one the system chose.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

// Serves connections one at a time on its own thread, records each request, then answers with the
// fixed status and closes the connection.
class PutServer {
public:
    // The listener and port are set before the thread starts, so url() works as soon as the
    // constructor returns.
    explicit PutServer(int status) : status_(status) {
        listener_ = listen_on_loopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    PutServer(const PutServer&) = delete;
    PutServer& operator=(const PutServer&) = delete;
    // serve checks stopping_ at least every 50 ms (its poll timeout), so the join ends soon after.
    // The listener is closed only after the join, so serve never polls a closed descriptor.
    ~PutServer() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }

    // The default path carries a query string shaped like a signed upload URL, so clients see a
    // realistic target.
    std::string url(const std::string& path = "/bucket/chunk?X-Amz-Signature=abc") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Returns a copy taken under the lock, so a test can read the requests while the serving
    // thread is still appending.
    std::vector<ReceivedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // The poll timeout is what lets the loop notice stopping_ without a connection arriving. A
    // connection is read and answered completely before the next accept.
    void serve() {
        while (!stopping_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) {
                continue;
            }
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                handle(client);
                ::close(client);
            }
        }
    }

    // Appends at most 64 KiB per call. It returns false both when the peer has closed (recv
    // returns 0) and on an error (-1), so callers simply stop reading.
    static bool read_more(int fd, std::string& buffer) {
        char block[65536];
        const ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n <= 0) {
            return false;
        }
        buffer.append(block, static_cast<std::size_t>(n));
        return true;
    }

    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE in the
    // test process. On any error the rest of the text is dropped silently.
    static void send_all(int fd, const std::string& text) {
        std::size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    // Reads until the blank line that ends the head. The request line splits at its first and last
    // spaces, so "PUT /bucket/chunk?a=b HTTP/1.1" gives method "PUT" and target
    // "/bucket/chunk?a=b".
    void handle(int fd) {
        std::string buffer;
        std::size_t head_end = std::string::npos;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!read_more(fd, buffer)) {
                return;
            }
        }
        ReceivedRequest request;
        const std::string head = buffer.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        const std::size_t space = first.find(' ');
        request.method = first.substr(0, space);
        request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
        // Walks each CRLF-separated line after the request line. The name is lower-cased and one
        // space after the colon is dropped. A line with no colon becomes a name with an empty
        // value.
        while (line_end != std::string::npos) {
            const std::size_t next = head.find("\r\n", line_end + 2);
            const std::string line = head.substr(line_end + 2, next - line_end - 2);
            const std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            if (!value.empty() && value.front() == ' ') {
                value.erase(0, 1);
            }
            request.headers[name] = value;
            line_end = next;
        }
        // Without content-length the body is taken to be empty. std::stoull throws on a value that
        // is not a number.
        const std::size_t length = request.headers.count("content-length")
                                       ? std::stoull(request.headers["content-length"])
                                       : 0;
        // Any Expect header gets an interim 100 Continue before the body is read, so a client that
        // waits for it goes on and sends the body.
        if (request.headers.count("expect")) {
            send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        // Bytes read past the head already belong to the body. Reading goes on until
        // content-length bytes have arrived or the peer closes.
        request.body = buffer.substr(head_end + 4);
        while (request.body.size() < length && read_more(fd, request.body)) {
        }
        {
            // The request is recorded before the reply is sent, so once the client has its
            // response, requests() already includes it.
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        // The reason phrase is always "Status". Connection: close matches the close that serve
        // does after handle returns.
        send_all(fd, "HTTP/1.1 " + std::to_string(status_) +
                         " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }

    int status_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the destructor sets it from the test's thread while serve reads it.
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    std::thread thread_;
};

// A server on 127.0.0.1 that takes every connection and never answers: it either reads all that
// comes and stays silent, or reads nothing at all, so that a large body stops midway once the
// socket buffers are full. Its connections close with it.
class StalledServer {
public:
    enum class Reading { everything, nothing };

    // As with PutServer, the port is known before the serving thread starts.
    explicit StalledServer(Reading reading) : reading_(reading) {
        listener_ = listen_on_loopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    StalledServer(const StalledServer&) = delete;
    StalledServer& operator=(const StalledServer&) = delete;
    // The client sockets are closed only after the join, because until then clients_ belongs to
    // the serving thread. Closing them is what ends each client's connection.
    ~StalledServer() {
        stopping_ = true;
        thread_.join();
        for (const int fd : clients_) {
            ::close(fd);
        }
        ::close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/chunk"; }
    // Both counters are atomics, so tests can read them while the serving thread updates them.
    int connections() const { return connections_; }
    std::size_t bytes_read() const { return bytes_read_; }

private:
    // In everything mode each open client is polled and drained alongside the listener. In nothing
    // mode only the listener is polled, so accepted sockets are never read and their buffers fill.
    void serve() {
        while (!stopping_) {
            std::vector<pollfd> waiting{{listener_, POLLIN, 0}};
            if (reading_ == Reading::everything) {
                for (const int fd : reading_from_) {
                    waiting.push_back({fd, POLLIN, 0});
                }
            }
            if (::poll(waiting.data(), waiting.size(), 50) <= 0) {
                continue;
            }
            // A new client joins clients_, which keeps it open until the destructor, and
            // reading_from_, which is the set still polled for data.
            if ((waiting[0].revents & POLLIN) != 0) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    clients_.push_back(client);
                    reading_from_.push_back(client);
                    ++connections_;
                }
            }
            for (std::size_t i = 1; i < waiting.size(); ++i) {
                if (waiting[i].revents == 0) {
                    continue;
                }
                char block[65536];
                // MSG_DONTWAIT keeps a wake-up that carries no readable data from blocking the
                // loop. EAGAIN and EINTR leave the client in the polled set.
                const ssize_t n = ::recv(waiting[i].fd, block, sizeof block, MSG_DONTWAIT);
                if (n > 0) {
                    bytes_read_ += static_cast<std::size_t>(n);
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    // Only polling stops here. The descriptor stays open in clients_ until the
                    // destructor.
                    std::erase(reading_from_, waiting[i].fd); // the client has gone
                }
            }
        }
    }

    Reading reading_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<std::size_t> bytes_read_{0};
    // The serving thread's alone until it has ended.
    std::vector<int> clients_;
    // The clients still being polled for data; always a subset of clients_.
    std::vector<int> reading_from_;
    std::thread thread_;
};

// A loopback port with nothing listening on it.
inline std::uint16_t closed_port() {
    // The socket is bound without listen and then closed, so the port the system just chose has
    // nothing listening on it, and connections to it are refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace mirvo::plugin::testing
