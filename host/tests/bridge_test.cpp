/*
 * Checks the readers that stand between the page's JSON text and the host's commands.
 * parse_bridge_message refuses text that is too large, too deeply nested or not an object with a
 * command. parse_command_key splits "plugin:group|command" keys and keeps bare names. The
 * page-event side is covered by the event-name alphabet, the escaping of the delivery script and
 * the per-window listener table. The arg_* readers must refuse any JSON type or range that is not
 * exactly the one asked for, naming both the argument and the command.
 */
#include "bridge_message.hpp"
#include "page_events.hpp"
#include "velomar/host/args.hpp"

#include <gtest/gtest.h>

namespace velomar::host {
namespace {

TEST(BridgeMessage, ReadsKeyArgsAndToken) {
    auto message =
        parse_bridge_message(R"({"token":"t","key":"plugin:app|version","args":{"a":1}})");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->token, "t");
    EXPECT_EQ(message->key, "plugin:app|version");
    EXPECT_EQ(message->args, nlohmann::json({{"a", 1}}));
    // A message without args gets an empty object, so commands can read arguments without a null
    // check.
    EXPECT_TRUE(parse_bridge_message(R"({"key":"show_window"})")->args.is_object());
}

TEST(BridgeMessage, RefusesMalformedMessages) {
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"42", "not an object"},
        {"[1]", "not an object"},
        {"{", "not an object"},
        {"{}", "no command"},
        {R"({"key":7})", "no command"},
        {R"({"key":""})", "no command"},
        {R"({"key":"x","args":[1]})", "arguments are not an object"},
        {R"({"key":"x","args":"a"})", "arguments are not an object"},
        {std::string(kMaxBridgeMessageBytes + 1, ' '), "too large"},
    };
    // Each case must fail, and its error must contain the listed fragment; substr keeps the
    // oversized case's printout short.
    for (const auto& c : cases) {
        auto message = parse_bridge_message(c.text);
        ASSERT_FALSE(message) << c.text.substr(0, 40);
        EXPECT_NE(message.error().find(c.error), std::string::npos) << message.error();
    }
}

// With n arrays the depth is n + 2, because the message object and the args object each count as a
// level.
std::string nested_message(std::size_t arrays) {
    return R"({"key":"x","args":{"a":)" + std::string(arrays, '[') + std::string(arrays, ']') +
           "}}";
}

TEST(BridgeMessage, RefusesNestingBeyondTheLimitBeforeBuildingIt) {
    // The message object and its arguments are two levels.
    EXPECT_TRUE(parse_bridge_message(nested_message(kMaxBridgeMessageDepth - 2)));
    // Depth kMaxBridgeMessageDepth + 1 is one over the limit. 200,000 levels must get the same
    // error text rather than exhausting the stack.
    for (std::size_t arrays : {kMaxBridgeMessageDepth - 1, std::size_t{200000}}) {
        auto message = parse_bridge_message(nested_message(arrays));
        ASSERT_FALSE(message) << arrays;
        EXPECT_EQ(message.error(), "malformed bridge message: nested too deeply");
    }
    // Brackets inside texts are not nesting.
    EXPECT_TRUE(
        parse_bridge_message(R"({"key":"x","args":{"a":")" + std::string(1000, '[') + "\"}}"));
}

TEST(CommandKey, SplitsPluginKeysAndKeepsBareNames) {
    auto plugin = parse_command_key("plugin:mirvo-capture|listen_status");
    ASSERT_TRUE(plugin);
    EXPECT_TRUE(plugin->plugin);
    EXPECT_EQ(plugin->group, "mirvo-capture");
    EXPECT_EQ(plugin->command, "listen_status");
    auto bare = parse_command_key("show_window");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->plugin);
    EXPECT_EQ(bare->command, "show_window");
    // An empty group, an empty command and a missing '|' are each refused.
    EXPECT_FALSE(parse_command_key("plugin:|x"));
    EXPECT_FALSE(parse_command_key("plugin:app|"));
    EXPECT_FALSE(parse_command_key("plugin:app"));
}

TEST(EventNames, AllowOnlyTheSafeAlphabet) {
    EXPECT_TRUE(valid_event_name("mirvo://check-for-updates"));
    EXPECT_TRUE(valid_event_name("a_b:c/d-e"));
    EXPECT_FALSE(valid_event_name(""));
    EXPECT_FALSE(valid_event_name("a b"));
    // Quotes, parentheses and semicolons fall outside the allowed characters, so this name cannot
    // be placed into script text.
    EXPECT_FALSE(valid_event_name("x');alert(1);('"));
}

TEST(PageEvents, DeliveryScriptCannotBeBrokenOutOf) {
    // The payload carries a quote, a closing script tag, a line separator and further raw
    // non-ASCII bytes.
    nlohmann::json payload = {{"t", "\");alert(1);//</script>\u2028\xE2\x80\xA9"}};
    std::string script = delivery_script("e", {3, 4}, payload);
    EXPECT_EQ(script.find("</script>\u2028"), std::string::npos);
    EXPECT_EQ(script.find('\n'), std::string::npos);
    EXPECT_NE(script.find("\\u2028"), std::string::npos);
    EXPECT_NE(script.find("\\\");alert(1)"), std::string::npos);
    // Every byte below 0x80 means all non-ASCII text was written as escapes.
    for (unsigned char c : script) {
        EXPECT_LT(c, 0x80);
    }
}

TEST(PageEvents, ListenersAreKeptPerWindowAndEvent) {
    PageListeners listeners;
    listeners.listen("main", "a", 1);
    listeners.listen("main", "a", 2);
    listeners.listen("main", "b", 3);
    listeners.listen("other", "a", 4);
    // ids come back in the order they were listened.
    EXPECT_EQ(listeners.ids("main", "a"), (std::vector<std::uint32_t>{1, 2}));
    listeners.unlisten("main", "a", 1);
    EXPECT_EQ(listeners.ids("main", "a"), (std::vector<std::uint32_t>{2}));
    // clear_window removes every event of that window and leaves other windows untouched.
    listeners.clear_window("main");
    EXPECT_TRUE(listeners.ids("main", "b").empty());
    EXPECT_EQ(listeners.ids("other", "a"), (std::vector<std::uint32_t>{4}));
}

// A call to upload_local_chunk with no responder or app handle; the readers only read the name and
// the args.
CommandCall call_with(nlohmann::json args) {
    return CommandCall{"upload_local_chunk",
                       std::move(args),
                       "main",
                       Responder(nullptr),
                       AppHandle(nullptr),
                       {},
                       {}};
}

TEST(Args, WholeNumbersAreCheckedForRange) {
    EXPECT_EQ(arg_u32(call_with({{"index", 0}}), "index").value(), 0u);
    EXPECT_EQ(arg_u32(call_with({{"index", 4294967295u}}), "index").value(), 4294967295u);
    // A fraction, a negative, 2^32, a numeric string, null and a boolean are each refused; none is
    // converted.
    for (auto bad : {nlohmann::json(1.5), nlohmann::json(-1), nlohmann::json(4294967296ull),
                     nlohmann::json("1"), nlohmann::json(nullptr), nlohmann::json(true)}) {
        auto result = arg_u32(call_with({{"index", bad}}), "index");
        ASSERT_FALSE(result) << bad;
        EXPECT_NE(result.error().find("`index`"), std::string::npos);
        EXPECT_NE(result.error().find("`upload_local_chunk`"), std::string::npos);
    }
    // A missing key is an error too.
    EXPECT_FALSE(arg_u32(call_with(nlohmann::json::object()), "index"));
}

TEST(Args, TextsAndOptionalTexts) {
    EXPECT_EQ(arg_text(call_with({{"url", "x"}}), "url").value(), "x");
    EXPECT_FALSE(arg_text(call_with({{"url", 5}}), "url"));
    EXPECT_FALSE(arg_text(call_with({{"url", nullptr}}), "url"));
    // An absent or null value is success holding an empty optional, while a wrong type, as below,
    // is an error.
    EXPECT_FALSE(arg_optional_text(call_with(nlohmann::json::object()), "localRef").value());
    EXPECT_FALSE(arg_optional_text(call_with({{"localRef", nullptr}}), "localRef").value());
    EXPECT_EQ(*arg_optional_text(call_with({{"localRef", "r"}}), "localRef").value(), "r");
    EXPECT_FALSE(arg_optional_text(call_with({{"localRef", 1}}), "localRef"));
}

} // namespace
} // namespace velomar::host
