#include "curl_transfer.hpp"
#include "local_http_server.hpp"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace velomar::host::http {
namespace {

using test::LocalHttpServer;
using test::Reply;
using test::SeenRequest;

const UrlScope kScope{{"http://localhost:*/*", "https://app.velomar.test/*"}, {}};

// The test server's routes.
Reply route(const SeenRequest& request, int port) {
    const std::string self = "http://localhost:" + std::to_string(port);
    if (request.target == "/hello") {
        return {200, "OK", {{"X-Velomar", "yes"}, {"Content-Type", "text/plain"}}, "hello", false};
    }
    if (request.target == "/echo") {
        return {201, "Created", {}, request.method + " " + request.body, false};
    }
    if (request.target == "/fail") {
        return {500, "Internal Server Error", {}, "{\"error\":\"boom\"}", false};
    }
    if (request.target == "/no-reason") {
        return {204, "", {}, "", false};
    }
    if (request.target == "/to-hello") {
        return {302, "Found", {{"Location", "/hello"}}, "", false};
    }
    if (request.target == "/see-other") {
        return {303, "See Other", {{"Location", self + "/echo"}}, "", false};
    }
    if (request.target == "/to-loopback-ip") {
        return {302,
                "Found",
                {{"Location", "http://127.0.0.1:" + std::to_string(port) + "/hello"}},
                "",
                false};
    }
    if (request.target == "/to-other-port") {
        return {307, "Temporary Redirect", {{"Location", "http://localhost:1/hello"}}, "", false};
    }
    if (request.target == "/loop") {
        return {302, "Found", {{"Location", "/loop"}}, "", false};
    }
    if (request.target == "/hang") {
        return {200, "OK", {}, "", true};
    }
    return {404, "Not Found", {}, "", false};
}

class FetchTest : public ::testing::Test {
protected:
    LocalHttpServer server{[this](const SeenRequest& request) {
        return route(request, port());
    }};
    int port() const { return server.port(); }

    Result<FetchRequest> request(const std::string& method, const std::string& path,
                                 Json headers = Json::array(), Json data = nullptr) {
        return read_fetch_request(
            {{"method", method}, {"url", server.url(path)}, {"headers", headers}, {"data", data}},
            kScope);
    }
    Result<FetchResponse> send(Result<FetchRequest> request) {
        EXPECT_TRUE(request.ok()) << (request.ok() ? "" : request.error());
        return perform_fetch(std::move(request.value()), kScope, not_cancelled);
    }
    std::atomic<bool> not_cancelled{false};
};

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

std::string header_of(const FetchResponse& response, const std::string& name) {
    for (const auto& [key, value] : response.headers) {
        if (same_header_name(key, name)) {
            return value;
        }
    }
    return "<none>";
}

TEST_F(FetchTest, AGetAnswersStatusStatusTextHeadersAndBody) {
    auto response = send(request("GET", "/hello", Json::array({Json::array({"X-Request", "1"})})));
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->status_text, "OK");
    EXPECT_EQ(response->url, server.url("/hello"));
    EXPECT_EQ(header_of(response.value(), "x-velomar"), "yes");
    EXPECT_EQ(header_of(response.value(), "content-type"), "text/plain");
    EXPECT_EQ(text_of(response->body), "hello");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/hello");
    EXPECT_EQ(seen[0].header("x-request"), "1");
}

TEST_F(FetchTest, ABodyIsSentAsGivenWithOnlyThePagesHeaders) {
    const std::string json = "{\"durationSeconds\":12}";
    Json bytes(std::vector<std::uint8_t>(json.begin(), json.end()));
    auto response = send(request("PATCH", "/echo",
                                 Json::array({Json::array({"Content-Type", "application/json"}),
                                              Json::array({"Authorization", "Bearer vm_token"})}),
                                 bytes));
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(text_of(response->body), "PATCH " + json);

    auto response_without_type = send(request("POST", "/echo", Json::array(), Json::array({1, 2})));
    ASSERT_TRUE(response_without_type.ok()) << response_without_type.error();

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer vm_token");
    EXPECT_FALSE(seen[0].has_header("expect"));
    EXPECT_EQ(seen[1].body, std::string("\x01\x02"));
    EXPECT_FALSE(seen[1].has_header("content-type"));
}

TEST_F(FetchTest, AnErrorStatusIsAnAnswerNotAFailure) {
    auto response = send(request("GET", "/fail"));
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 500);
    EXPECT_EQ(response->status_text, "Internal Server Error");
    EXPECT_EQ(text_of(response->body), "{\"error\":\"boom\"}");

    auto bare = send(request("GET", "/no-reason"));
    ASSERT_TRUE(bare.ok()) << bare.error();
    EXPECT_EQ(bare->status, 204);
    EXPECT_EQ(bare->status_text, "No Content"); // the standard text when the server gives none
}

TEST_F(FetchTest, ARefusedConnectionFails) {
    auto request = read_fetch_request(
        {{"method", "GET"},
         {"url", "http://localhost:" + std::to_string(test::closed_port()) + "/"}},
        kScope);
    ASSERT_TRUE(request.ok()) << request.error();
    auto response = perform_fetch(std::move(request.value()), kScope, not_cancelled);
    ASSERT_FALSE(response.ok());
    EXPECT_NE(response.error().find("error sending request"), std::string::npos)
        << response.error();
}

TEST_F(FetchTest, RedirectsInTheScopeAreFollowed) {
    auto response = send(request("GET", "/to-hello"));
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->url, server.url("/hello"));
    EXPECT_EQ(text_of(response->body), "hello");

    // A 303 after a POST asks again with GET and without the body.
    auto after_post = send(request("POST", "/see-other",
                                   Json::array({Json::array({"Content-Type", "text/plain"})}),
                                   Json::array({65})));
    ASSERT_TRUE(after_post.ok()) << after_post.error();
    EXPECT_EQ(text_of(after_post->body), "GET ");
    EXPECT_FALSE(server.requests().back().has_header("content-type"));
}

TEST_F(FetchTest, ARedirectOutOfTheScopeStopsBeforeItsTargetIsContacted) {
    auto response = send(request("GET", "/to-loopback-ip"));
    ASSERT_FALSE(response.ok());
    EXPECT_NE(response.error().find("not allowed"), std::string::npos) << response.error();
    EXPECT_EQ(server.requests().size(), 1u); // the first request only

    // In a scope of this one port, a redirect to another port is refused the same way.
    auto narrow = UrlScope{{"http://localhost:" + std::to_string(port()) + "/*"}, {}};
    auto request = read_fetch_request({{"url", server.url("/to-other-port")}}, narrow);
    ASSERT_TRUE(request.ok()) << request.error();
    auto redirected = perform_fetch(std::move(request.value()), narrow, not_cancelled);
    ASSERT_FALSE(redirected.ok());
    EXPECT_NE(redirected.error().find("not allowed"), std::string::npos) << redirected.error();
}

TEST_F(FetchTest, AnEndlessRedirectChainFails) {
    auto response = send(request("GET", "/loop"));
    ASSERT_FALSE(response.ok());
    EXPECT_NE(response.error().find("too many redirects"), std::string::npos) << response.error();
}

TEST_F(FetchTest, CancellingStopsARunningRequest) {
    std::atomic<bool> cancelled{false};
    auto request = this->request("GET", "/hang");
    ASSERT_TRUE(request.ok());
    auto running = std::async(std::launch::async, [&] {
        return perform_fetch(std::move(request.value()), kScope, cancelled);
    });
    for (int i = 0; i < 1000 && server.requests().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server.requests().size(), 1u);
    cancelled = true;
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto response = running.get();
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(), kCancelledText);
}

// Each of these must be refused by the scope, before any connection: the test server, which
// every one of them would reach if it were misread, sees nothing.
TEST_F(FetchTest, TheScopeRefusesEverythingElseBeforeAnyConnection) {
    const std::string p = std::to_string(port());
    const std::vector<std::string> refused = {
        "http://127.0.0.1:" + p + "/hello", // loopback, but not the scope's name
        "http://[::1]:" + p + "/hello",
        "http://localhost:" + p + "@127.0.0.1:" + p + "/", // userinfo trick
        "http://localhost.evil.example:" + p + "/",        // look-alike host
        "http://localhost%2eevil.example/",                // encoded look-alike
        "http://evil.example/",                            // another host
        "https://evil.example/?u=http://localhost:" + p + "/",
        "http://app.velomar.test/api/mirvos", // the web application over plain http
        "https://app.velomar.test.evil.example/",
        "https://app.velomar.test:8443/",        // the web application on another port
        "https://user:secret@app.velomar.test/", // credentials in the URL
        "ftp://localhost:" + p + "/",
        "file:///etc/passwd",
        "localhost:" + p + "/hello",
        "not a url",
    };
    for (const auto& url : refused) {
        auto request = read_fetch_request({{"method", "GET"}, {"url", url}}, kScope);
        EXPECT_FALSE(request.ok()) << url;
        if (!request.ok() && url != "not a url" && url.rfind("localhost:", 0) != 0) {
            EXPECT_NE(request.error().find("not allowed"), std::string::npos) << request.error();
        }
    }
    // A request that skipped the reader is refused by the transfer itself.
    FetchRequest forged;
    forged.method = "GET";
    forged.url = *parse_url("http://127.0.0.1:" + p + "/hello");
    EXPECT_FALSE(perform_fetch(forged, kScope, not_cancelled).ok());
    EXPECT_EQ(server.connections(), 0);

    for (const std::string& url : std::vector<std::string>{
             "http://localhost:" + p + "/hello", "http://LOCALHOST:" + p + "/x",
             "http://localhost/", "https://app.velomar.test/api/mirvos"}) {
        EXPECT_TRUE(read_fetch_request({{"url", url}}, kScope).ok()) << url;
    }
}

TEST(FetchRequestReading, BadRequestsFailWithAClearError) {
    const std::string url = "http://localhost:3000/";
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"method", "GET"}}, "url"},
        {{{"url", url}, {"method", "GE T"}}, "invalid method"},
        {{{"url", url}, {"method", 1}}, "invalid method"},
        {{{"url", url}, {"headers", Json::array({Json::array({"X-A", "1\r\nX-B: 2"})})}},
         "invalid header value"},
        {{{"url", url}, {"headers", Json::array({Json::array({"X A", "1"})})}},
         "invalid header name"},
        {{{"url", url}, {"headers", Json::array({"X-A"})}}, "invalid headers"},
        {{{"url", url}, {"data", Json::array({1, 256})}}, "invalid data"},
        {{{"url", url}, {"data", "text"}}, "invalid data"},
    };
    for (const auto& [config, expected] : cases) {
        auto request = read_fetch_request(config, kScope);
        ASSERT_FALSE(request.ok()) << config.dump();
        EXPECT_NE(request.error().find(expected), std::string::npos) << request.error();
    }
    auto plain = read_fetch_request({{"url", url}}, kScope);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->method, "GET");
    EXPECT_FALSE(plain->body.has_value());
}

} // namespace
} // namespace velomar::host::http
