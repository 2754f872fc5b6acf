// The script-message bridge: messages of the page's bridge script in, answers and events out.
#include "../bridge_dispatch.hpp"
#include "../bridge_script.hpp"
#include "../reply_slot.hpp"
#include "platform.hpp"
#include "velomar/host/main_thread.hpp"

namespace velomar::host::detail {
namespace {

// The same text covers a message that is not a plain object and one whose JSON conversion fails.
constexpr const char* kNotAnObject = "malformed bridge message: not an object";

// The answer is made in the JavaScript context of the message itself: a context of our own would
// start a second JavaScriptCore VM in this process, after which WebKitGTK 2.50 starts no page load.
void send_reply(JSCContext* js, WebKitScriptMessageReply* reply, const std::string& text) {
    // The GObjectRef drops the new string value after the reply has taken it.
    support::GObjectRef<JSCValue> value(jsc_value_new_string(js, text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
}

// Where the answer goes: the message's reply and its JavaScript context, held until it is sent.
struct ReplyTarget {
    // Keeps the message's context and reply referenced until the answer is sent. The reply
    // reference is taken in the constructor and dropped in the destructor. Copying is deleted so
    // the reference is released exactly once.
    support::GObjectRef<JSCContext> js;
    WebKitScriptMessageReply* reply;
    ReplyTarget(JSCContext* context, WebKitScriptMessageReply* r)
        : js(support::add_ref(context)), reply(webkit_script_message_reply_ref(r)) {}
    ReplyTarget(const ReplyTarget&) = delete;
    ReplyTarget& operator=(const ReplyTarget&) = delete;
    ~ReplyTarget() { webkit_script_message_reply_unref(reply); }
};

Responder make_responder(AppCore& core, JSCContext* js, WebKitScriptMessageReply* reply) {
    // Shared so the target lives as long as whichever holds it last, the deliver function or the
    // posted task.
    auto target = std::make_shared<ReplyTarget>(js, reply);
    auto slot = std::make_shared<ReplySlot>();
    std::weak_ptr<AppCore> weak = core.self;
    // Holding the core weakly means answers produced after the core is gone are dropped. The
    // envelope is built on the calling thread, and only the send happens on the main thread. The
    // target moves into that task, so its references are released there after sending.
    slot->deliver = [weak, target](bool ok, std::string text) mutable {
        if (weak.expired()) {
            return;
        }
        run_on_main_thread([target = std::move(target), message = reply_envelope(ok, text)] {
            send_reply(target->js.get(), target->reply, message);
        });
    };
    return Responder(slot);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* info = static_cast<WindowSignalData*>(data);
    auto& core = *info->core;
    // The responder is made before any check so every early return answers through the same reply.
    // Returning TRUE tells WebKit this handler takes care of the reply.
    Responder responder = make_responder(core, jsc_value_get_context(value), reply);
    auto& windows = core.platform->windows;
    auto found = windows.find(info->label);
    // A window missing from the map, a non-object and an array are all refused with the same text.
    if (found == windows.end() || !jsc_value_is_object(value) || jsc_value_is_array(value)) {
        responder.reject(kNotAnObject);
        return TRUE;
    }
    support::GCharPtr json(jsc_value_to_json(value, 0));
    if (json == nullptr) {
        responder.reject(kNotAnObject);
        return TRUE;
    }
    // Parsing, the token check, access and dispatch are left to route_bridge_message. It gets the
    // window label and whether its view is on the embedded origin.
    route_bridge_message(core, json.get(), {info->label, page_is_embedded(found->second.view)},
                         responder);
    return TRUE;
}

} // namespace

void connect_bridge(AppCore& core, WebKitUserContentManager* manager, const std::string& label) {
    // The script carries the session token and is injected into the top frame before any page
    // script runs.
    std::string script = bridge_script(core.token);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);
    // The signal detail restricts this connection to one named handler's messages. The heap
    // WindowSignalData is freed together with the connection.
    g_signal_connect_data(manager, "script-message-with-reply-received::velomar",
                          G_CALLBACK(on_script_message), new WindowSignalData{&core, label},
                          delete_window_signal_data, G_CONNECT_DEFAULT);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        manager, kBridgeHandlerName, nullptr);
}

// Each window matching target (every window when target is null) that has listeners for the event
// gets one script with the listener ids and the payload. Windows without listeners run nothing.
// Evaluation results are not awaited. Main thread only.
void deliver_to_pages(AppCore& core, const std::string* target, const std::string& event,
                      const Json& payload) {
    assert_main_thread();
    for (auto& [label, window] : core.platform->windows) {
        if (target != nullptr && label != *target) {
            continue;
        }
        auto ids = core.page_listeners.ids(label, event);
        if (ids.empty()) {
            continue;
        }
        std::string script = delivery_script(event, ids, payload);
        webkit_web_view_evaluate_javascript(window.view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

} // namespace velomar::host::detail
