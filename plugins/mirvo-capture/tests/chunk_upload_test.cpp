/*
 * Drives upload_chunk_with_curl against a local PUT server, stalled servers and a closed port,
 * with a recording launcher that notes each program start. Each test writes a chunk under
 * listens/rec-1, calls the fixture's upload helper, whose default reference carries spaces so
 * trimming is exercised, then checks what the server received and which curl arguments were
 * started. Refused URLs, headers and references and missing chunks must start nothing, while
 * server refusals, network failures and stalls all end in one fixed failure text.
 */
#include "chunk_upload.hpp"
#include "put_server.hpp"
#include "recording_launcher.hpp"
#include "temp_folder.hpp"

#include <algorithm>
#include <future>
#include <gtest/gtest.h>

namespace mirvo::plugin {
namespace {

class ChunkUpload : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test shares the listens root and its rec-1 folder; the chunk files are written per
        // test.
        listens_ = temp_.path() / "listens";
        std::filesystem::create_directories(listens_ / "rec-1");
    }
    Result<void> upload(std::uint32_t index, const std::string& url,
                        const std::string& content_type = "audio/mp4",
                        const std::string& ref = " rec-1 ") {
        // Leaves the curl path and stall bound at their defaults; the stall test passes its own.
        return upload_chunk_with_curl(listens_, UploadRequest{ref, index, url, content_type},
                                      launcher_);
    }

    testing::TempFolder temp_;
    std::filesystem::path listens_;
    testing::RecordingLauncher launcher_;
};

TEST_F(ChunkUpload, PutsTheChunksBytesWithItsContentTypeAndTheStallBound) {
    std::string bytes;
    // 300000 bytes cycling through all 256 byte values, since 7 and 256 share no factor, so the
    // body check catches any changed byte.
    for (int i = 0; i < 300000; ++i) {
        bytes.push_back(static_cast<char>(i * 7 % 256));
    }
    const auto chunk = listens_ / "rec-1" / "chunk-000.m4a";
    testing::write_file(chunk, bytes);
    testing::PutServer server(200);

    const auto done = upload(0, server.url(), "audio/mp4");
    ASSERT_TRUE(done) << done.error();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].target, "/bucket/chunk?X-Amz-Signature=abc");
    EXPECT_EQ(requests[0].headers.at("content-type"), "audio/mp4");
    EXPECT_EQ(requests[0].body, bytes);

    const auto starts = launcher_.starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].program, "/usr/bin/curl");
    // Connect timeout and stall bound are both 60 seconds: curl gives up once under 1 byte per
    // second has moved for 60 seconds. The body is read from the file through the @ form, and the
    // URL comes last.
    const std::vector<std::string> expected = {"-sS",
                                               "-f",
                                               "--connect-timeout",
                                               "60",
                                               "--speed-limit",
                                               "1",
                                               "--speed-time",
                                               "60",
                                               "-X",
                                               "PUT",
                                               "-H",
                                               "Content-Type: audio/mp4",
                                               "--data-binary",
                                               "@" + chunk.native(),
                                               server.url()};
    EXPECT_EQ(starts[0].arguments, expected);
}

TEST_F(ChunkUpload, WideIndexesAndCapitalSchemesAreAccepted) {
    testing::write_file(listens_ / "rec-1" / "chunk-1000.m4a", "late chunk");
    testing::PutServer server(200);
    std::string url = server.url();
    // Upper-casing the scheme shows the scheme check ignores case.
    url.replace(0, 4, "HTTP");
    // A content type with parameters goes into the header unchanged.
    ASSERT_TRUE(upload(1000, url, "audio/x-custom; v=1"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "late chunk");
    EXPECT_EQ(requests[0].headers.at("content-type"), "audio/x-custom; v=1");
}

TEST_F(ChunkUpload, ServerRefusalsAndNetworkFailuresFailTheUpload) {
    testing::write_file(listens_ / "rec-1" / "chunk-001.m4a", "bytes");
    // Each status gets a fresh server; with -f curl fails on an error status, yet the request
    // still arrives once.
    for (const int status : {403, 500}) {
        testing::PutServer server(status);
        const auto done = upload(1, server.url());
        ASSERT_FALSE(done) << status;
        EXPECT_EQ(done.error(), "Could not upload the mirvo chunk.");
        EXPECT_EQ(server.requests().size(), 1u);
    }
    // Nothing listens on the closed port, so curl's connection fails and yields the same text as a
    // refusal.
    const auto refused =
        upload(1, "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Could not upload the mirvo chunk.");
    // One start per attempt: two servers and the closed port.
    EXPECT_EQ(launcher_.starts().size(), 3u);
}

// A presigned URL that takes the connection and never answers, whether it has read the whole body
// or stops reading midway, fails the upload once nothing moved for the bound, as any failed upload.
TEST_F(ChunkUpload, AStalledServerFailsTheUploadOnceNothingMovesForTheBound) {
    // 20 MiB is more than the socket buffers take, so against the deaf server curl is left stuck
    // midway through the body.
    const std::string large(20 * 1024 * 1024, 'a'); // beyond what the socket buffers hold
    testing::write_file(listens_ / "rec-1" / "chunk-006.m4a", "small chunk");
    testing::write_file(listens_ / "rec-1" / "chunk-007.m4a", large);
    // Declared before the servers, so that a failed check closes the servers' connections first
    // and an upload without a bound ends before its future is waited for.
    std::future<Result<void>> after_body;
    std::future<Result<void>> mid_body;
    // The silent server reads the whole body but never answers; the deaf one accepts the
    // connection and reads nothing.
    testing::StalledServer silent(testing::StalledServer::Reading::everything);
    testing::StalledServer deaf(testing::StalledServer::Reading::nothing);
    // Each upload runs on its own thread with a one-second stall bound, so both stalls are timed
    // at once.
    const auto stalled_upload = [this](std::uint32_t index, const std::string& url) {
        return std::async(std::launch::async, [this, index, url] {
            return upload_chunk_with_curl(listens_, UploadRequest{"rec-1", index, url, "audio/mp4"},
                                          launcher_, kCurlPath, std::chrono::seconds(1));
        });
    };
    after_body = stalled_upload(6, silent.url());
    mid_body = stalled_upload(7, deaf.url());
    // Far beyond the bound and curl's few seconds of measuring: an upload without one waits on.
    for (auto* upload : {&after_body, &mid_body}) {
        // 30 seconds leaves room for curl's measuring; an upload without a bound would hit this
        // limit and fail here.
        ASSERT_EQ(upload->wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto done = upload->get();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "Could not upload the mirvo chunk.");
    }
    EXPECT_EQ(silent.connections(), 1);
    // The silent server read at least the whole small body, so the stall came after the upload,
    // not during connect.
    EXPECT_GE(silent.bytes_read(), std::string("small chunk").size());
    EXPECT_EQ(deaf.connections(), 1);
    EXPECT_EQ(deaf.bytes_read(), 0u);
}

TEST_F(ChunkUpload, UrlsThatAreNotPlainHttpNeverReachCurl) {
    testing::write_file(listens_ / "rec-1" / "chunk-002.m4a", "bytes");
    // Each URL fails the check before any start: other schemes, text that would read as a curl
    // option, a leading space, curl's brace and bracket globbing, an inner space, and the empty
    // string.
    const std::string urls[] = {
        "file:///etc/passwd",
        "ftp://127.0.0.1/x",
        "-o/tmp/evil",
        "--config=/tmp/x http://127.0.0.1/",
        " http://127.0.0.1/",
        "http://127.0.0.1/{a,b}",
        "http://127.0.0.1/[1-9]",
        "http://127.0.0.1/a b",
        "",
    };
    for (const std::string& url : urls) {
        const auto done = upload(2, url);
        ASSERT_FALSE(done) << url;
        EXPECT_EQ(done.error(), "Could not upload the mirvo chunk.");
    }
    // A CR LF in the content type would add a header line, so it is refused before curl as well.
    const auto header = upload(2, "http://127.0.0.1:1/", "audio/mp4\r\nX-Evil: 1");
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error(), "Could not upload the mirvo chunk.");
    // None of the URL or header cases reached the launcher.
    EXPECT_TRUE(launcher_.starts().empty());
}

TEST_F(ChunkUpload, AnEmptyContentTypeIsPassedAsWritten) {
    testing::write_file(listens_ / "rec-1" / "chunk-003.m4a", "bytes");
    testing::PutServer server(200);
    // An empty content type still sends the header, with nothing after the colon and space.
    ASSERT_TRUE(upload(3, server.url(), ""));
    ASSERT_EQ(launcher_.starts().size(), 1u);
    const auto arguments = launcher_.starts()[0].arguments;
    const auto header = std::find(arguments.begin(), arguments.end(), "-H");
    ASSERT_NE(header, arguments.end());
    EXPECT_EQ(*std::next(header), "Content-Type: ");
}

TEST_F(ChunkUpload, MissingChunksAndRefusedReferencesStartNothing) {
    // A folder named like the chunk counts as no chunk file.
    std::filesystem::create_directory(listens_ / "rec-1" / "chunk-004.m4a");
    const auto folder = upload(4, "http://127.0.0.1:1/");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "No local chunk file.");
    const auto missing = upload(5, "http://127.0.0.1:1/");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No local chunk file.");
    // Parent, nested, empty and NUL-bearing references are all refused.
    for (const std::string& ref :
         std::vector<std::string>{"..", "a/b", "", std::string("rec-1\0x", 7)}) {
        const auto refused = upload(4, "http://127.0.0.1:1/", "audio/mp4", ref);
        ASSERT_FALSE(refused);
    }
    // The refusal text, checked once for the parent reference.
    EXPECT_EQ(upload(4, "http://127.0.0.1:1/", "audio/mp4", "..").error(), "Invalid localRef.");
    EXPECT_TRUE(launcher_.starts().empty());

    // A failed listens root is passed on as the answer with its own text.
    const auto no_listens =
        upload_chunk_with_curl(Result<std::filesystem::path>(fail("no folder")),
                               UploadRequest{"rec-1", 0, "http://127.0.0.1:1/", ""}, launcher_);
    ASSERT_FALSE(no_listens);
    EXPECT_EQ(no_listens.error(), "no folder");
}

TEST_F(ChunkUpload, ACurlThatCannotStartGivesTheSystemsText) {
    testing::write_file(listens_ / "rec-1" / "chunk-000.m4a", "bytes");
    const auto done =
        upload_chunk_with_curl(listens_, UploadRequest{"rec-1", 0, "http://127.0.0.1:1/", ""},
                               launcher_, (temp_.path() / "no-curl").native());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "No such file or directory");
}

} // namespace
} // namespace mirvo::plugin
