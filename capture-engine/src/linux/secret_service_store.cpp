/*
 * Keeps secrets in the desktop Secret Service by calling its D-Bus objects directly through
 * libsecret's path functions. Each store owns a State holding a private GMainContext pushed as the
 * thread default, one Deadline whose cancellable bounds every blocking call, and a service proxy
 * opened on first use. A failed first connection is remembered and returned by every later call.
 * add writes into the default collection only while it is unlocked, copyMatching reads the first
 * unlocked match, and remove deletes every unlocked match. Any prompt the service returns is
 * dismissed, and errors become KeychainStatus values through statusOf.
 */
#include "linux/secret_service_store.hpp"

// The D-Bus path functions (search, read a secret, the session's encoding) are the only way to
// work with the service without libsecret's prompting helpers.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <condition_variable>
#include <libsecret/secret.h>
#include <mutex>
#include <thread>
#include <vector>

namespace mirvo {
namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kNoPrompt = "/";

// Turns a free function such as g_free into a unique_ptr deleter, so each GLib object below is
// released on every return path.
template <auto Release> struct Releaser {
    template <class T> void operator()(T* pointer) const { Release(pointer); }
};
template <class T, auto Release> using Owned = std::unique_ptr<T, Releaser<Release>>;
using ErrorPtr = Owned<GError, g_error_free>;
using VariantPtr = Owned<GVariant, g_variant_unref>;
using TablePtr = Owned<GHashTable, g_hash_table_unref>;
using StringsPtr = Owned<gchar*, g_strfreev>;
using TextPtr = Owned<gchar, g_free>;
using ValuePtr = Owned<SecretValue, secret_value_unref>;
using CancellablePtr = Owned<GCancellable, g_object_unref>;
using ServicePtr = Owned<SecretService, g_object_unref>;

void unrefContext(GMainContext* context) {
    g_main_context_unref(context);
}
using ContextPtr = Owned<GMainContext, unrefContext>;

// These codes mean the bus could not reach a working service (no owner, no reply, failed
// activation, unknown object, interface or method); statusOf reports them as not available and
// every other D-Bus error as internal.
bool isDBusUnreachable(gint code) {
    switch (code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_NO_NETWORK:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        return true;
    default:
        return false;
    }
}

// How a failure of the bus or the service shows in the status numbering of keychain.hpp.
KeychainStatus statusOf(const GError* error) {
    // A call that failed without setting a GError counts as an internal error.
    if (error == nullptr) {
        return kKeychainInternalError;
    }
    // A locked collection or item needs the user, and this store never asks, so it maps to
    // interaction not allowed.
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
        return kKeychainInteractionNotAllowed;
    }
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) {
        return kKeychainItemNotFound;
    }
    if (error->domain == G_DBUS_ERROR) {
        return isDBusUnreachable(error->code) ? kKeychainNotAvailable : kKeychainInternalError;
    }
    // An unknown remote error is a fault of the service; every other I/O failure (no bus
    // address, a refused or lost connection, our own cancellation at the deadline) means that
    // there is no store to talk to.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_DBUS_ERROR)) {
        return kKeychainInternalError;
    }
    if (error->domain == G_IO_ERROR) {
        return kKeychainNotAvailable;
    }
    return kKeychainInternalError;
}

// Cancels its cancellable when the budget runs out before the owner is done.
class Deadline {
public:
    // The watchdog starts at construction, so the budget runs from the moment the State is made,
    // not from each call. cancellable_ is declared before watchdog_, so it exists before the
    // thread can touch it.
    explicit Deadline(std::chrono::milliseconds budget)
        : cancellable_(g_cancellable_new()), watchdog_([this, budget] { watch(budget); }) {}
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            // done_ is set under the mutex, so the watchdog cannot miss it between testing the
            // predicate and sleeping; join waits for the thread to leave before the cancellable is
            // released.
            done_ = true;
        }
        wake_.notify_all();
        watchdog_.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancellable_.get(); }

private:
    void watch(std::chrono::milliseconds budget) {
        std::unique_lock lock(mutex_);
        // wait_for returns false only when the budget ran out with done_ still false. With a 5000
        // ms budget and a store used for 6 s, the cancellable is cancelled at 5 s; every later
        // call fails at once with a cancelled I/O error, which statusOf reports as not available.
        if (!wake_.wait_for(lock, budget, [this] { return done_; })) {
            g_cancellable_cancel(cancellable_.get());
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    CancellablePtr cancellable_;
    std::thread watchdog_;
};

// Both search and CreateItem match on this table, and its keys and values are g_strdup copies that
// the table frees. With dataProtection, the service "app" gives the schema "app.Keychain"; without
// it, the legacy generic schema is used.
TablePtr attributesOf(const KeychainQuery& query) {
    TablePtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    const auto put = [&](const char* key, const std::string& value) {
        g_hash_table_insert(table.get(), g_strdup(key), g_strdup(value.c_str()));
    };
    put("xdg:schema", query.dataProtection ? sessionSchemaName(query.service) : kLegacySchemaName);
    put("service", query.service);
    put("account", query.account);
    if (query.accessGroup) {
        put("access-group", *query.accessGroup);
    }
    return table;
}

// A null array, or one whose first entry is null, gives an empty vector.
std::vector<std::string> pathsOf(gchar** paths) {
    std::vector<std::string> out;
    for (gchar** path = paths; path != nullptr && *path != nullptr; ++path) {
        out.emplace_back(*path);
    }
    return out;
}

// anyLocked is kept because callers report a locked match as interaction not allowed instead of
// not found.
struct Search {
    KeychainStatus status = kKeychainSuccess;
    std::vector<std::string> unlocked;
    bool anyLocked = false;
};

} // namespace

std::string sessionSchemaName(std::string_view service) {
    return std::string(service) + ".Keychain";
}

struct SecretServiceStore::State {
    // The context is pushed on the constructing thread and popped in the destructor, which ties
    // the store to that thread.
    explicit State(std::chrono::milliseconds budget)
        : context(g_main_context_new()), deadline(budget) {
        // Signal subscriptions of the proxies attach to this context, so that nothing of this
        // store is ever dispatched on (or kept alive by) the application's main loop.
        g_main_context_push_thread_default(context.get());
    }
    // Dropping the proxy first queues its unsubscriptions on the context; the non-blocking loop
    // runs them until none is pending, and only then is the context popped.
    ~State() {
        service.reset();
        // Unsubscribing hands the subscriptions' clean-up to this context; run it before the
        // context goes.
        while (g_main_context_iteration(context.get(), FALSE)) {
        }
        g_main_context_pop_thread_default(context.get());
    }

    GCancellable* cancellable() const { return deadline.cancellable(); }

    // A live proxy is reused. connectStatus holds success until an attempt fails, so success with
    // no proxy means no attempt yet, and after a failure every call returns that same status
    // without trying again.
    KeychainStatus connect() {
        if (service) {
            return kKeychainSuccess;
        }
        if (connectStatus != kKeychainSuccess) {
            return connectStatus;
        }
        connectStatus = openService();
        return connectStatus;
    }

    KeychainStatus openService() {
        // A proxy of our own (not libsecret's shared one), so that a service that restarted
        // is met with a fresh transfer session.
        GError* raw = nullptr;
        // SECRET_SERVICE_OPEN_SESSION sets up the transfer session that encoding and decoding the
        // secrets below depend on.
        service.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                               SECRET_SERVICE_OPEN_SESSION, cancellable(), &raw));
        ErrorPtr error(raw);
        if (!service) {
            return statusOf(error.get());
        }
        // The connection is borrowed from the proxy and stays valid while service holds it.
        connection = g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get()));
        return kKeychainSuccess;
    }

    // One method call of the service's objects, bounded by the deadline.
    VariantPtr call(const char* path, const char* interface, const char* method,
                    GVariant* parameters, const char* replyType, KeychainStatus& status) {
        GError* raw = nullptr;
        // A timeout of -1 takes the bus default, and the deadline's cancellable bounds the call
        // instead. GDBus consumes a floating parameters value and fails the call when the reply
        // does not match replyType.
        VariantPtr reply(g_dbus_connection_call_sync(
            connection, kBusName, path, interface, method, parameters, G_VARIANT_TYPE(replyType),
            G_DBUS_CALL_FLAGS_NONE, -1, cancellable(), &raw));
        ErrorPtr error(raw);
        status = reply ? kKeychainSuccess : statusOf(error.get());
        return reply;
    }

    // A prompt is never shown: dismissing it tells the service that the user declined.
    KeychainStatus refusePrompt(const char* prompt) {
        // The object path "/" is how the service says that no prompt is needed.
        if (g_strcmp0(prompt, kNoPrompt) == 0) {
            return kKeychainSuccess;
        }
        // Dismiss's outcome is ignored: the operation that asked for a prompt stays unfinished
        // either way, so the caller gets interaction not allowed.
        KeychainStatus ignored = kKeychainSuccess;
        (void)call(prompt, kPromptInterface, "Dismiss", nullptr, "()", ignored);
        return kKeychainInteractionNotAllowed;
    }

    Search search(const KeychainQuery& query) {
        Search result;
        result.status = connect();
        if (result.status != kKeychainSuccess) {
            return result;
        }
        TablePtr attributes = attributesOf(query);
        gchar** unlocked = nullptr;
        gchar** locked = nullptr;
        GError* raw = nullptr;
        // With a null schema, the search matches on the attribute table alone, including its
        // xdg:schema entry.
        const gboolean found = secret_service_search_for_dbus_paths_sync(
            service.get(), nullptr, attributes.get(), cancellable(), &unlocked, &locked, &raw);
        ErrorPtr error(raw);
        StringsPtr unlockedPaths(unlocked);
        StringsPtr lockedPaths(locked);
        if (!found) {
            result.status = statusOf(error.get());
            return result;
        }
        result.unlocked = pathsOf(unlocked);
        // Only the presence of a locked match is kept, because a locked item cannot be read or
        // deleted without a prompt.
        result.anyLocked = locked != nullptr && locked[0] != nullptr;
        return result;
    }

    KeychainStatus defaultCollection(std::string& path) {
        GError* raw = nullptr;
        // A missing "default" alias can come back null with no error; that is reported as not
        // available.
        TextPtr alias(secret_service_read_alias_dbus_path_sync(service.get(), "default",
                                                               cancellable(), &raw));
        ErrorPtr error(raw);
        if (!alias) {
            // No default collection: making one would ask the user for a password.
            return error ? statusOf(error.get()) : kKeychainNotAvailable;
        }
        path = alias.get();
        return kKeychainSuccess;
    }

    KeychainStatus collectionLocked(const std::string& path, bool& locked) {
        KeychainStatus status = kKeychainSuccess;
        VariantPtr reply =
            call(path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", kCollectionInterface, "Locked"), "(v)", status);
        if (!reply) {
            return status;
        }
        GVariant* boxed = nullptr;
        g_variant_get(reply.get(), "(v)", &boxed);
        VariantPtr value(boxed);
        // A Locked value that is not a boolean counts as locked, so add then returns interaction
        // not allowed.
        locked = !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) ||
                 g_variant_get_boolean(value.get());
        return kKeychainSuccess;
    }

    // Members are destroyed in reverse order: the proxy first, then the Deadline, which joins its
    // watchdog, and the context last.
    ContextPtr context;
    Deadline deadline;
    GDBusConnection* connection = nullptr; // owned by the service proxy
    ServicePtr service;
    KeychainStatus connectStatus = kKeychainSuccess;
};

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds budget)
    : state_(std::make_unique<State>(budget)) {}

SecretServiceStore::~SecretServiceStore() = default;

// Writes only into the default collection, and only while that collection is unlocked, so
// CreateItem should not need an unlock.
KeychainStatus SecretServiceStore::add(const KeychainQuery& query, std::string_view data) {
    State& s = *state_;
    if (KeychainStatus status = s.connect(); status != kKeychainSuccess) {
        return status;
    }
    std::string collection;
    if (KeychainStatus status = s.defaultCollection(collection); status != kKeychainSuccess) {
        return status;
    }
    bool locked = true;
    if (KeychainStatus status = s.collectionLocked(collection, locked);
        status != kKeychainSuccess) {
        return status;
    }
    if (locked) {
        return kKeychainInteractionNotAllowed;
    }

    // The attribute table is copied into an a{ss} dictionary for the item's Attributes property,
    // and the item's label is the service name.
    TablePtr attributes = attributesOf(query);
    GVariantBuilder attributeBuilder;
    g_variant_builder_init(&attributeBuilder, G_VARIANT_TYPE("a{ss}"));
    GHashTableIter iter;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iter, attributes.get());
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        g_variant_builder_add(&attributeBuilder, "{ss}", static_cast<const char*>(key),
                              static_cast<const char*>(value));
    }
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string(query.service.c_str()));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          g_variant_builder_end(&attributeBuilder));

    // The value keeps exactly data.size() bytes, zero bytes included. encode_dbus_secret encodes
    // it with the session's key, and g_variant_take_ref sinks the floating result so that encoded
    // owns it.
    ValuePtr secret(secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
    VariantPtr encoded(
        g_variant_take_ref(secret_service_encode_dbus_secret(s.service.get(), secret.get())));
    if (!encoded) {
        // The builder's contents were never handed to g_variant_new, so on this path it must be
        // cleared here.
        g_variant_builder_clear(&properties);
        return kKeychainInternalError;
    }
    // Replacing an item with the same attributes keeps one item even when two stores race.
    KeychainStatus status = kKeychainSuccess;
    // '@' passes encoded without consuming it, so encoded still releases it; &properties ends that
    // builder, and TRUE asks the service to replace an item with the same attributes.
    VariantPtr reply = s.call(collection.c_str(), kCollectionInterface, "CreateItem",
                              g_variant_new("(a{sv}@(oayays)b)", &properties, encoded.get(), TRUE),
                              "(oo)", status);
    if (!reply) {
        return status;
    }
    const char* item = nullptr;
    const char* prompt = nullptr;
    // '&o' borrows both paths from reply, which lives until the return. A prompt other than "/" is
    // dismissed, and the add is then reported as not allowed.
    g_variant_get(reply.get(), "(&o&o)", &item, &prompt);
    return s.refusePrompt(prompt);
}

// When no match is unlocked, a locked match gives interaction not allowed and no match at all
// gives item not found.
SecretCopy SecretServiceStore::copyMatching(const KeychainQuery& query) {
    State& s = *state_;
    Search found = s.search(query);
    if (found.status != kKeychainSuccess) {
        return {found.status, std::nullopt};
    }
    if (found.unlocked.empty()) {
        return {found.anyLocked ? kKeychainInteractionNotAllowed : kKeychainItemNotFound,
                std::nullopt};
    }
    GError* raw = nullptr;
    // The secret is decoded with the session's key; a null value without an error counts as not
    // found.
    ValuePtr value(secret_service_get_secret_for_dbus_path_sync(
        s.service.get(), found.unlocked.front().c_str(), s.cancellable(), &raw));
    ErrorPtr error(raw);
    if (!value) {
        return {error ? statusOf(error.get()) : kKeychainItemNotFound, std::nullopt};
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // The bytes are copied with their length, so the string keeps any zero bytes and stays valid
    // after value is released.
    return {kKeychainSuccess, std::string(bytes, length)};
}

// Deletes every unlocked match: two unlocked matches and one locked match delete both unlocked
// items and still return interaction not allowed.
KeychainStatus SecretServiceStore::remove(const KeychainQuery& query) {
    State& s = *state_;
    Search found = s.search(query);
    if (found.status != kKeychainSuccess) {
        return found.status;
    }
    if (found.unlocked.empty() && !found.anyLocked) {
        return kKeychainItemNotFound;
    }
    // A locked item cannot be deleted without unlocking it, which would need a prompt.
    KeychainStatus result = found.anyLocked ? kKeychainInteractionNotAllowed : kKeychainSuccess;
    for (const auto& path : found.unlocked) {
        KeychainStatus status = kKeychainSuccess;
        VariantPtr reply = s.call(path.c_str(), kItemInterface, "Delete", nullptr, "(o)", status);
        // A delete that asks for a prompt is dismissed and counted as not allowed. Each failure
        // overwrites result, so the status of the last failing item is the one returned.
        if (reply) {
            const char* prompt = nullptr;
            g_variant_get(reply.get(), "(&o)", &prompt);
            status = s.refusePrompt(prompt);
        }
        if (status != kKeychainSuccess) {
            result = status;
        }
    }
    return result;
}

} // namespace mirvo
