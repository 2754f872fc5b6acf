/*
 * Checks that serve_asset turns Brotli-packed entries of a Context back into their original bytes,
 * picks a content type from the path's extension, and gives only the page a
 * Content-Security-Policy. That policy is the context's policy plus a script-src built from the
 * hashes recorded for that path. The compress helper makes the packed input the way the assets
 * table expects it.
 */
#include "assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace velomar::host {
namespace {

std::vector<std::uint8_t> compress(const std::string& text) {
    // The bound for incompressible input plus slack. BrotliEncoderCompress lowers size to the
    // bytes actually written, which the resize below keeps.
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
    std::vector<std::uint8_t> out(size);
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot return from a function that yields
    // a value.
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      out.data()));
    out.resize(size);
    return out;
}

TEST(Assets, ServesDecompressedBytesWithTypeAndThePagePolicy) {
    const std::string html = "<html><script type=module src=/assets/a.js></script></html>";
    const std::string js = "console.log('x')";
    auto packed_html = compress(html);
    auto packed_js = compress(js);
    Context context;
    context.window.url = "index.html";
    context.csp = "default-src 'self'; style-src 'self' 'unsafe-inline'";
    // Each entry is the path, a pointer into the packed bytes, the packed length and the unpacked
    // length, so packed_html and packed_js must outlive context.
    context.assets = {{"/index.html", packed_html.data(), packed_html.size(), html.size()},
                      {"/assets/a.js", packed_js.data(), packed_js.size(), js.size()}};
    context.csp_hashes["/index.html"] = {"'sha256-abc='"};

    // "/" yields the page named by window.url, here index.html.
    auto page = serve_asset(context, "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, html);
    EXPECT_EQ(page->content_type, "text/html");
    // The recorded hash follows 'self' in a script-src appended to the configured policy.
    EXPECT_EQ(page->csp, "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' "
                         "'sha256-abc='");
    auto script = serve_asset(context, "/assets/a.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->body, js);
    EXPECT_EQ(script->content_type, "text/javascript");
    EXPECT_TRUE(script->csp.empty());
    EXPECT_FALSE(serve_asset(context, "/missing.js"));
    EXPECT_FALSE(serve_asset(context, "/assets/../index.htm"));
}

TEST(Assets, ADamagedStreamIsAnError) {
    const std::uint8_t junk[] = {1, 2, 3, 4, 5};
    // Five bytes that are no Brotli stream, with an expected size of 10, give an empty result
    // rather than partial bytes.
    EXPECT_FALSE(brotli_decompress(junk, sizeof junk, 10));
}

TEST(Assets, ContentTypesByExtension) {
    EXPECT_EQ(content_type_for("/logo-light.svg"), "image/svg+xml");
    EXPECT_EQ(content_type_for("/assets/index-x.css"), "text/css");
    // An unknown extension falls back to the generic binary type.
    EXPECT_EQ(content_type_for("/x.bin"), "application/octet-stream");
}

} // namespace
} // namespace velomar::host
