// A small HTTP/1.1 server on 127.0.0.1 for the tests: it records every request and answers each
// from a handler, one connection at a time, closing the connection after each answer.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velomar::test {

struct SeenRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    std::string body;

    bool has_header(const std::string& lower_name) const;
    std::string header(const std::string& lower_name) const;
};

struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool hang = false; // keep the connection open without answering until the server stops
};

class LocalHttpServer {
public:
    using Handler = std::function<Reply(const SeenRequest&)>;
    explicit LocalHttpServer(Handler handler);
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const; // http://localhost:<port><path>
    int connections() const { return connections_.load(); }
    std::vector<SeenRequest> requests() const;

private:
    void serve();
    void serve_connection(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<SeenRequest> requests_;
    std::thread thread_;
};

// A loopback port with nothing listening on it.
int closed_port();

} // namespace velomar::test
