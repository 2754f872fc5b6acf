/*
 * Tests the generated host context: package and window identity, the icon, the content security
 * policy with its per-page script hash, and the command access list. The hash is recomputed here
 * with GLib from the decompressed page script, so a bundle or policy that drifts from the served
 * header fails. The access test compares whole sets, so any added or dropped grant shows up.
 */
#include "app_context.hpp"
#include "assets.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <set>

namespace velomar {
namespace {

// Builds a CSP source expression: SHA-256 of the bytes, then base64 of the 32-byte digest, wrapped
// as 'sha256-...'. `hex` holds the base64 text. The result is 8 + 44 + 1 = 53 characters, the
// length checked below.
std::string csp_hash(const std::string& bytes) {
    gchar* hex = nullptr;
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(bytes.data()),
                      static_cast<gssize>(bytes.size()));
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum, digest, &length);
    g_checksum_free(checksum);
    hex = g_base64_encode(digest, length);
    std::string source = "'sha256-" + std::string(hex) + "'";
    g_free(hex);
    return source;
}

TEST(Context, HoldsTheConfiguredWindowAndIdentity) {
    // Calls the body that run() executes on its 8 MiB thread, here on the test's own stack.
    host::Context context = context_thread_body();
    EXPECT_EQ(context.package.name, "Velomar");
    EXPECT_EQ(context.package.description, "Velomar macOS companion");
    EXPECT_EQ(context.package.package_name, "velomar-mirvo");
    EXPECT_EQ(context.window.label, "main");
    EXPECT_EQ(context.window.url, "index.html");
    EXPECT_EQ(context.window.title, "Velomar");
    EXPECT_EQ(context.window.width, 800);
    EXPECT_EQ(context.window.height, 600);
    EXPECT_EQ(context.window.min_width, 720);
    EXPECT_EQ(context.window.min_height, 520);
    EXPECT_TRUE(context.window.visible && context.window.resizable && context.window.decorations);
    EXPECT_EQ(context.deep_link.desktop_schemes, std::vector<std::string>{"velomar-mirvo"});
    // The 32 x 32 icon: a PNG whose header gives its size.
    const std::string_view icon = context.icon_png;
    // More than 24 bytes, so the two 8-byte slices below lie within the data.
    ASSERT_GT(icon.size(), 24u);
    EXPECT_EQ(icon.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(icon.substr(16, 8), std::string_view("\0\0\0\x20\0\0\0\x20", 8));
}

TEST(Context, PolicyHasThreeDirectivesAndThePageScriptHash) {
    host::Context context = generate_context();
    // rfind at position 0 is a prefix test: the policy must begin with these two directives.
    EXPECT_EQ(context.csp.rfind("default-src 'self'; connect-src 'self' http://localhost:3000", 0),
              0u)
        << context.csp;
    EXPECT_NE(context.csp.find("; style-src 'self' 'unsafe-inline'"), std::string::npos);
    // The base policy carries no script-src; one is added per page when the page is served.
    EXPECT_EQ(context.csp.find("script-src"), std::string::npos);

    auto hashes = context.csp_hashes.find("/index.html");
    ASSERT_NE(hashes, context.csp_hashes.end());
    ASSERT_EQ(hashes->second.size(), 1u);
    EXPECT_EQ(hashes->second[0].size(), 53u);
    // Keeps the last .js asset under /assets/; the size check keeps substr's start position from
    // wrapping below zero.
    const host::Asset* script = nullptr;
    for (const auto& asset : context.assets) {
        if (asset.key.rfind("/assets/", 0) == 0 && asset.key.size() > 3 &&
            asset.key.substr(asset.key.size() - 3) == ".js") {
            script = &asset;
        }
    }
    ASSERT_NE(script, nullptr);
    // The stored asset is brotli data; it is expanded to its recorded plain size before hashing.
    auto body = host::brotli_decompress(script->brotli, script->brotli_size, script->plain_size);
    ASSERT_TRUE(body);
    EXPECT_EQ(hashes->second[0], csp_hash(body.value()));
    auto page = host::serve_asset(context, "/index.html");
    ASSERT_TRUE(page);
    // The served page's header is the base policy plus a script-src of 'self' and the page's one
    // hash.
    EXPECT_EQ(page->csp, context.csp + "; script-src 'self' " + hashes->second[0]);
}

// Every granted key must be local and limited to window main, and the key set must equal the
// expected list exactly: 43 entries, made of 14 shell and core keys, 10 dialog, http and opener
// keys, 14 capture keys, 1 deep-link key and 4 updater keys.
TEST(Context, AccessListHoldsExactlyTheGrantedCommandsForWindowMain) {
    host::Context context = generate_context();
    std::set<std::string> keys;
    for (const auto& [key, entry] : context.access.allowed) {
        keys.insert(key);
        EXPECT_TRUE(entry.local) << key;
        EXPECT_EQ(entry.windows, std::vector<std::string>{"main"}) << key;
    }
    std::set<std::string> expected = {
        "show_window",           "quit_for_update",       "set_tray_listening",
        "schedule_app_relaunch", "plugin:event|listen",   "plugin:event|unlisten",
        "plugin:event|emit",     "plugin:event|emit_to",  "plugin:app|name",
        "plugin:app|version",    "plugin:app|identifier", "plugin:resources|close",
        "plugin:process|exit",   "plugin:process|restart"};
    for (const char* key :
         {"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save", "plugin:http|fetch",
          "plugin:http|fetch_cancel", "plugin:http|fetch_cancel_body",
          "plugin:http|fetch_read_body", "plugin:http|fetch_send", "plugin:opener|open_url",
          "plugin:opener|reveal_item_in_dir"}) {
        expected.insert(key);
    }
    for (const char* command : {"start_listen", "stop_listen", "discard_local", "read_local_audio",
                                "prepare_chunks", "list_local_chunks", "rotate_listen_chunk",
                                "upload_local_chunk", "listen_status", "request_system_permissions",
                                "login", "store_session", "load_session", "clear_session"}) {
        expected.insert(std::string("plugin:mirvo-capture|") + command);
    }
    expected.insert("plugin:deep-link|get_current");
    for (const char* command : {"check", "download", "install", "download_and_install"}) {
        expected.insert(std::string("plugin:updater|") + command);
    }
    EXPECT_EQ(keys, expected);
    // No explicit denials are generated.
    EXPECT_TRUE(context.access.denied.empty());
}

} // namespace
} // namespace velomar
