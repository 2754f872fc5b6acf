/*
 * Tests check_for_update and download_to_file against loopback servers: a scripted HTTP server, a
 * raw socket that sends fewer body bytes than it announces, and one that drips a byte every 200
 * ms. They fix the exact error texts for HTTP failures, an unreachable port, a non-https address,
 * oversize manifests and bodies, deadlines and cancellation. The Download fixture makes its
 * scratch file beside the bundle under an update lock, and one test shows the file is removed with
 * its record.
 */
#include "install.hpp"
#include "local_http_server.hpp"
#include "update_check.hpp"
#include "update_fixtures.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace velomar::host::updater {
namespace {

using test::LocalHttpServer;
using test::Reply;
using test::SeenRequest;

// A cancel flag that no test here sets.
const std::atomic<bool> kGoOn{false};
const FetchRules kLoopback{true, std::chrono::seconds(20)};

Reply answer(std::string body, int status = 200) {
    // Any status other than 200 goes out with the reason "Failed".
    return {status, status == 200 ? "OK" : "Failed", {}, std::move(body), false};
}

// A listening socket on a free loopback port.
int listen_on_loopback(int& port) {
    // The address's port is left at zero, so the kernel picks a free port, which getsockname then
    // reads back.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // A backlog of one: each server here accepts a single connection.
    listen(fd, 1);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    return fd;
}

// One connection that announces more than it sends, then closes.
class TruncatingServer {
public:
    TruncatingServer() {
        fd_ = listen_on_loopback(port_);
        thread_ = std::thread([this] {
            const int client = accept(fd_, nullptr, nullptr);
            char buffer[4096];
            (void)!recv(client, buffer, sizeof buffer, 0);
            // It announces 1000 body bytes, sends the 5 of "short" and closes, so the client meets
            // the end of the stream before the body is complete.
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nshort";
            (void)!send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(client);
        });
    }
    ~TruncatingServer() {
        // The join waits for the accept, so a test that builds this server must connect to it.
        thread_.join();
        close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/a.tar.gz"; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Answers every connection with headers that announce `length` bytes, then one byte of the body
// every 200 ms until the client goes away or the server stops (at most 60 s).
class DrippingServer {
public:
    explicit DrippingServer(std::uint64_t length) : length_(length) {
        fd_ = listen_on_loopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~DrippingServer() {
        stopping_ = true;
        // stopping_ ends the drip loop, and the shutdown makes an accept still waiting for a
        // client return an error, so serve returns and the join ends.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/drip"; }
    int bytes_sent() const { return sent_.load(); }

private:
    void serve() {
        const int client = accept(fd_, nullptr, nullptr);
        if (client < 0) {
            return;
        }
        char buffer[4096];
        (void)!recv(client, buffer, sizeof buffer, 0);
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length_) + "\r\n\r\n";
        (void)!send(client, head.data(), head.size(), MSG_NOSIGNAL);
        // At most 300 bytes at 200 ms each, so a client that never leaves holds the server 60
        // seconds.
        for (int i = 0; i < 300 && !stopping_; ++i) {
            if (send(client, "{", 1, MSG_NOSIGNAL) != 1) {
                break;
            }
            // Counts only bytes send accepted, which tests read to see that the body had begun.
            ++sent_;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        close(client);
    }

    std::uint64_t length_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

std::string manifest_for(const std::string& version, const std::string& url) {
    return R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-01-01T00:00:00Z",)" +
           R"("platforms":{"linux-x86_64":{"url":")" + url + R"(","signature":"s"}}})";
}

TEST(UpdateCheck, OffersTheManifestsNewerVersion) {
    LocalHttpServer server([&](const SeenRequest&) {
        // Port 1 is never contacted; the check only reads the address from the manifest.
        return answer(manifest_for("1.15.0", "http://127.0.0.1:1/a.tar.gz"));
    });
    // 1.15.0 is newer than 1.14.5, so the manifest is an offer.
    const auto offer = check_for_update(server.url("/latest.json"), "1.14.5", kLoopback, kGoOn);
    ASSERT_TRUE(offer) << offer.error();
    ASSERT_TRUE(offer->has_value());
    EXPECT_EQ(offer.value()->version, "1.15.0");
    EXPECT_EQ(server.requests().at(0).target, "/latest.json");
}

TEST(UpdateCheck, ServerFailuresAreClearTexts) {
    // Both statuses give the same text with their own code.
    for (const int status : {404, 500}) {
        LocalHttpServer server([&](const SeenRequest&) { return answer("no", status); });
        const auto offer = check_for_update(server.url("/latest.json"), "1.14.5", kLoopback, kGoOn);
        ASSERT_FALSE(offer);
        EXPECT_EQ(offer.error(), "The update server answered HTTP " + std::to_string(status) + ".");
    }
    // Nothing listens on the closed port, so the connection fails and only the start of the text
    // is fixed.
    const auto offline =
        check_for_update("http://127.0.0.1:" + std::to_string(test::closed_port()) + "/latest.json",
                         "1.14.5", kLoopback, kGoOn);
    ASSERT_FALSE(offline);
    // rfind at position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(offline.error().rfind("Could not reach the update server: ", 0), 0u)
        << offline.error();
    // Plain http to a host other than loopback is refused even though loopback http is allowed.
    const auto plain =
        check_for_update("http://updates.example/latest.json", "1.14.5", kLoopback, kGoOn);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "The update address must use https.");
}

TEST(UpdateCheck, AManifestOverItsBoundIsRefused) {
    LocalHttpServer server(
        [&](const SeenRequest&) { return answer(std::string(kManifestLimit + 1, ' ')); });
    const auto offer = check_for_update(server.url("/latest.json"), "1.14.5", kLoopback, kGoOn);
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error(), "The update is larger than allowed.");
}

// A server that drips its manifest holds the check no longer than its deadline, and a cancel ends
// it within about a second.
TEST(UpdateCheck, ADrippingServerMeetsTheDeadlineOrTheCancel) {
    {
        DrippingServer server(1000);
        // At one byte per 200 ms the 1000 announced bytes would take 200 seconds, so the
        // 1.5-second deadline must end the transfer.
        const auto offer = check_for_update(server.url(), "1.14.5",
                                            {true, std::chrono::milliseconds(1500)}, kGoOn);
        ASSERT_FALSE(offer);
        EXPECT_EQ(offer.error(), "The update server did not answer in time.");
        // Bytes had arrived, so the deadline counts the whole transfer and not only silence.
        EXPECT_GT(server.bytes_sent(), 0);
    }
    {
        DrippingServer server(1000);
        std::atomic<bool> cancelled{false};
        std::thread cancel([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            cancelled = true;
        });
        // The cancel comes after 500 ms, well inside the 20-second deadline, so the cancel is what
        // ends the check.
        const auto offer = check_for_update(server.url(), "1.14.5", kLoopback, cancelled);
        cancel.join();
        ASSERT_FALSE(offer);
        // A cancelled check reports the download's cancel text.
        EXPECT_EQ(offer.error(), "The update download was cancelled.");
    }
}

class Download : public ::testing::Test {
protected:
    void SetUp() override {
        // The lock is released when SetUp returns, while the scratch file it made lives on in
        // file.
        std::filesystem::create_directories(dir.path / "Velomar.app");
        auto lock = UpdateLock::take(dir.path / "Velomar.app");
        ASSERT_TRUE(lock) << lock.error();
        auto made = DownloadFile::create(lock.value());
        ASSERT_TRUE(made) << made.error();
        file.emplace(std::move(made.value()));
    }

    Result<std::uint64_t> run(const std::string& url, std::uint64_t limit = 1 << 30,
                              const FetchRules& rules = kLoopback) {
        // Progress is recorded as text: the start with its announced length or "none", the summed
        // chunk lengths, and the end.
        DownloadProgress progress{[&](std::optional<std::uint64_t> total) {
                                      events.push_back("start " +
                                                       (total ? std::to_string(*total) : "none"));
                                  },
                                  [&](std::size_t chunk) { received += chunk; },
                                  [&] {
                                      events.push_back("end");
                                  }};
        return download_to_file(url, file->fd(), limit, rules, progress, kGoOn);
    }

    test::TempDir dir;
    std::optional<DownloadFile> file;
    std::vector<std::string> events;
    std::uint64_t received = 0;
};

TEST_F(Download, StreamsTheBodyBesideTheBundleWithProgress) {
    // 3,000,000 bytes, so the body reaches the file in many chunks whose lengths must add up to
    // its size.
    const std::string body(3'000'000, 'b');
    LocalHttpServer server([&](const SeenRequest&) { return answer(body); });
    const auto done = run(server.url("/a.tar.gz"));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done.value(), body.size());
    EXPECT_EQ(events, (std::vector<std::string>{"start 3000000", "end"}));
    EXPECT_EQ(received, body.size());
    // The scratch file lies in the bundle's folder, beside the bundle.
    EXPECT_EQ(file->path().parent_path(), dir.path);
    EXPECT_EQ(test::read_text(file->path()), body);
}

TEST_F(Download, ATruncatedAnswerFails) {
    TruncatingServer server;
    const auto done = run(server.url());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "The update download ended early.");
    // The start is reported with the announced 1000, and no end follows.
    EXPECT_EQ(events, (std::vector<std::string>{"start 1000"}));
}

TEST_F(Download, FailuresAreClearTexts) {
    LocalHttpServer missing([&](const SeenRequest&) { return answer("missing", 404); });
    auto done = run(missing.url("/a.tar.gz"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "The update server answered HTTP 404.");
    EXPECT_EQ(test::read_text(file->path()), ""); // the error page is not written

    LocalHttpServer big([&](const SeenRequest&) { return answer(std::string(5000, 'x')); });
    // A 5000-byte body over a 4096-byte bound.
    done = run(big.url("/a.tar.gz"), 4096);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "The update is larger than allowed.");

    done = run("http://127.0.0.1:" + std::to_string(test::closed_port()) + "/a.tar.gz");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().rfind("Could not reach the update server: ", 0), 0u);
}

// An announced length over the bound ends the transfer at the headers: nothing of the body is
// read, no start is reported (a read body would run into the deadline instead).
TEST_F(Download, AnAnnouncedLengthOverTheBoundIsRefusedAtTheHeaders) {
    DrippingServer server(1ull << 30);
    // An announced 1 GiB against a 1 MiB bound.
    const auto done = run(server.url(), 1 << 20);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "The update is larger than allowed.");
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(received, 0u);
}

TEST_F(Download, ADrippingServerMeetsTheDeadline) {
    DrippingServer server(1000);
    const auto done = run(server.url(), 1 << 20, {true, std::chrono::milliseconds(1500)});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "The update server did not answer in time.");
    // The body had begun when the deadline hit, so the start is reported but no end.
    EXPECT_EQ(events, (std::vector<std::string>{"start 1000"}));
}

TEST_F(Download, TheFileIsRemovedWithItsRecord) {
    const auto path = file->path();
    EXPECT_TRUE(std::filesystem::exists(path));
    // Resetting the optional destroys the DownloadFile record.
    file.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
} // namespace velomar::host::updater
