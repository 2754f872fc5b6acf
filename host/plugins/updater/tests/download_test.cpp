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

const std::atomic<bool> kGoOn{false};

Reply answer(std::string body, int status = 200) {
    return {status, status == 200 ? "OK" : "Failed", {}, std::move(body), false};
}

// One connection that announces more than it sends, then closes.
class TruncatingServer {
public:
    TruncatingServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_, 1);
        socklen_t size = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            const int client = accept(fd_, nullptr, nullptr);
            char buffer[4096];
            (void)!recv(client, buffer, sizeof buffer, 0);
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nshort";
            (void)!send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(client);
        });
    }
    ~TruncatingServer() {
        thread_.join();
        close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/a.tar.gz"; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

std::string manifest_for(const std::string& version, const std::string& url) {
    return R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-01-01T00:00:00Z",)" +
           R"("platforms":{"linux-x86_64":{"url":")" + url + R"(","signature":"s"}}})";
}

TEST(UpdateCheck, OffersTheManifestsNewerVersion) {
    LocalHttpServer server([&](const SeenRequest&) {
        return answer(manifest_for("1.15.0", "http://127.0.0.1:1/a.tar.gz"));
    });
    const auto offer = check_for_update(server.url("/latest.json"), "1.14.5", kGoOn);
    ASSERT_TRUE(offer) << offer.error();
    ASSERT_TRUE(offer->has_value());
    EXPECT_EQ(offer.value()->version, "1.15.0");
    EXPECT_EQ(server.requests().at(0).target, "/latest.json");
}

TEST(UpdateCheck, ServerFailuresAreClearTexts) {
    for (const int status : {404, 500}) {
        LocalHttpServer server([&](const SeenRequest&) { return answer("no", status); });
        const auto offer = check_for_update(server.url("/latest.json"), "1.14.5", kGoOn);
        ASSERT_FALSE(offer);
        EXPECT_EQ(offer.error(), "The update server answered HTTP " + std::to_string(status) + ".");
    }
    const auto offline =
        check_for_update("http://127.0.0.1:" + std::to_string(test::closed_port()) + "/latest.json",
                         "1.14.5", kGoOn);
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().rfind("Could not reach the update server: ", 0), 0u)
        << offline.error();
    const auto plain = check_for_update("http://updates.example/latest.json", "1.14.5", kGoOn);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "The update address must use https.");
}

TEST(UpdateCheck, AManifestOverItsBoundIsRefused) {
    LocalHttpServer server(
        [&](const SeenRequest&) { return answer(std::string(kManifestLimit + 1, ' ')); });
    const auto offer = check_for_update(server.url("/latest.json"), "1.14.5", kGoOn);
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error(), "The update is larger than allowed.");
}

class Download : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.path / "Velomar.app");
        auto made = DownloadFile::create(dir.path / "Velomar.app");
        ASSERT_TRUE(made) << made.error();
        file.emplace(std::move(made.value()));
    }

    Result<std::uint64_t> run(const std::string& url, std::uint64_t limit = 1 << 30) {
        DownloadProgress progress{[&](std::optional<std::uint64_t> total) {
                                      events.push_back("start " +
                                                       (total ? std::to_string(*total) : "none"));
                                  },
                                  [&](std::size_t chunk) { received += chunk; },
                                  [&] {
                                      events.push_back("end");
                                  }};
        return download_to_file(url, file->fd(), limit, progress, kGoOn);
    }

    test::TempDir dir;
    std::optional<DownloadFile> file;
    std::vector<std::string> events;
    std::uint64_t received = 0;
};

TEST_F(Download, StreamsTheBodyBesideTheBundleWithProgress) {
    const std::string body(3'000'000, 'b');
    LocalHttpServer server([&](const SeenRequest&) { return answer(body); });
    const auto done = run(server.url("/a.tar.gz"));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done.value(), body.size());
    EXPECT_EQ(events, (std::vector<std::string>{"start 3000000", "end"}));
    EXPECT_EQ(received, body.size());
    EXPECT_EQ(file->path().parent_path(), dir.path);
    EXPECT_EQ(test::read_text(file->path()), body);
}

TEST_F(Download, ATruncatedAnswerFails) {
    TruncatingServer server;
    const auto done = run(server.url());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "The update download ended early.");
    EXPECT_EQ(events, (std::vector<std::string>{"start 1000"}));
}

TEST_F(Download, FailuresAreClearTexts) {
    LocalHttpServer missing([&](const SeenRequest&) { return answer("missing", 404); });
    auto done = run(missing.url("/a.tar.gz"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "The update server answered HTTP 404.");
    EXPECT_EQ(test::read_text(file->path()), ""); // the error page is not written

    LocalHttpServer big([&](const SeenRequest&) { return answer(std::string(5000, 'x')); });
    done = run(big.url("/a.tar.gz"), 4096);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "The update is larger than allowed.");

    done = run("http://127.0.0.1:" + std::to_string(test::closed_port()) + "/a.tar.gz");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().rfind("Could not reach the update server: ", 0), 0u);
}

TEST_F(Download, TheFileIsRemovedWithItsRecord) {
    const auto path = file->path();
    EXPECT_TRUE(std::filesystem::exists(path));
    file.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
} // namespace velomar::host::updater
