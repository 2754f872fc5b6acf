/*
 * Registers the http plugin's commands over a resource table of fetch handles. fetch checks the
 * request, stores a handle under a new resource id and starts perform_fetch on the blocking pool.
 * fetch_send and fetch_read_body wait for the outcome through when_done, and complete stores it
 * and runs the queued callbacks. The FetchState is shared by the handle and the transfer thread:
 * its mutex guards the outcome, the waiters and body_taken, while the cancel flag is atomic.
 * Dropping the handle sets that flag, so closing the resource stops the transfer.
 */
#include "velomar/host/http_plugin.hpp"

#include "curl_transfer.hpp"
#include "velomar/host/args.hpp"
#include "velomar/host/curl_setup.hpp"
#include "velomar/host/resource_table.hpp"

#include <mutex>

namespace velomar::host {
namespace {

using http::FetchResponse;

// One request from `fetch` to the end of its body. The transfer thread holds it too.
struct FetchState {
    // Read by the progress callback on the transfer thread and set from command threads, hence
    // atomic.
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::optional<Result<FetchResponse>> outcome;
    // Set once the body has been moved out, so a second read is refused instead of answering with
    // an empty body.
    bool body_taken = false;
    std::vector<std::function<void()>> waiters; // run once the outcome is in
};

// What the page holds by resource id: dropping it (close, cancel, body read) stops the transfer.
struct FetchHandle {
    std::shared_ptr<FetchState> state = std::make_shared<FetchState>();
    // Only the flag is set here; the state lives on while the transfer thread still holds its
    // copy.
    ~FetchHandle() { state->cancelled = true; }
};

using FetchTable = ResourceTable<FetchHandle>;

// The outcome is checked and the callback queued under one lock, so complete cannot slip in
// between and leave a waiter that never runs. A callback for a finished request runs outside the
// lock, because each callback takes the same mutex.
void when_done(FetchState& state, std::function<void()> then) {
    {
        std::lock_guard lock(state.mutex);
        if (!state.outcome) {
            state.waiters.push_back(std::move(then));
            return;
        }
    }
    then();
}

// Waiters run after the lock is released, because each one locks this mutex again.
void complete(FetchState& state, Result<FetchResponse> outcome) {
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(state.mutex);
        state.outcome = std::move(outcome);
        waiters.swap(state.waiters);
    }
    for (auto& waiter : waiters) {
        waiter();
    }
}

Json header_pairs(const http::HeaderList& headers) {
    Json pairs = Json::array();
    for (const auto& [name, value] : headers) {
        pairs.push_back(Json::array({name, value}));
    }
    return pairs;
}

bool fetch(CommandCall& call, FetchTable& table) {
    auto config = arg_object(call, "clientConfig");
    if (!config) {
        return reject_with(call, config.error());
    }
    // The scope of the access-list entry that allowed this call; redirects are held to it too.
    const http::UrlScope scope{call.scope_allowed, call.scope_denied};
    auto request = http::read_fetch_request(config.value(), scope);
    if (!request) {
        return reject_with(call, request.error());
    }
    auto handle = std::make_shared<FetchHandle>();
    // The table holds the handle and the worker holds only the state, so closing the resource
    // cancels without waiting for the thread.
    const std::uint32_t rid = table.add(call.app, handle);
    call.app.runtime().spawn_blocking(
        [state = handle->state, request = std::move(request.value()), scope]() mutable {
            // Starts as a failure so that an exception from perform_fetch still completes the
            // state and wakes every waiter.
            Result<FetchResponse> outcome = fail(kTaskFailedText);
            try {
                outcome = http::perform_fetch(std::move(request), scope, state->cancelled);
            } catch (...) {
            }
            complete(*state, std::move(outcome));
        });
    // The id is answered at once, before the transfer ends; fetch_send waits for the outcome.
    call.responder.resolve(rid);
    return true;
}

bool fetch_send(CommandCall& call, FetchTable& table) {
    auto rid = arg_u32(call, "rid");
    if (!rid) {
        return reject_with(call, rid.error());
    }
    auto handle = table.find(call.app, rid.value());
    if (!handle) {
        return reject_with(call, "invalid request id: " + std::to_string(rid.value()));
    }
    when_done(*handle->state, [state = handle->state, responder = call.responder, app = call.app,
                               rid = rid.value()] {
        std::unique_lock lock(state->mutex);
        // The outcome is always present here, because when_done runs this only after complete has
        // stored it.
        const Result<FetchResponse>& outcome = *state->outcome;
        if (!outcome) {
            const std::string text = outcome.error();
            // The lock is dropped before calling back into the app and the responder.
            lock.unlock();
            // A failed transfer releases its id here, because no body will follow.
            app.close_resource(rid);
            responder.reject(text);
            return;
        }
        Json answer = {{"status", outcome->status},
                       {"statusText", outcome->status_text},
                       {"url", outcome->url},
                       {"headers", header_pairs(outcome->headers)},
                       {"rid", rid}};
        lock.unlock();
        responder.resolve(std::move(answer));
    });
    return true;
}

bool fetch_read_body(CommandCall& call, FetchTable& table) {
    auto rid = arg_u32(call, "rid");
    if (!rid) {
        return reject_with(call, rid.error());
    }
    auto handle = table.find(call.app, rid.value());
    if (!handle) {
        return reject_with(call, "invalid response id: " + std::to_string(rid.value()));
    }
    when_done(*handle->state, [state = handle->state, responder = call.responder, app = call.app,
                               rid = rid.value()] {
        std::unique_lock lock(state->mutex);
        Result<FetchResponse>& outcome = *state->outcome;
        // A failed transfer answers its error here as well, and a second read answers that the
        // body was already read.
        if (!outcome || state->body_taken) {
            const std::string text = outcome ? "response body already read" : outcome.error();
            lock.unlock();
            responder.reject(text);
            return;
        }
        state->body_taken = true;
        std::vector<std::uint8_t> body = std::move(outcome->body);
        lock.unlock();
        // Reading the body ends the request, so the id is closed after the bytes are moved out.
        app.close_resource(rid);
        responder.resolve(Json(std::move(body)));
    });
    return true;
}

// Cancelling what is gone already is no error: the page cancels on abort at any moment.
bool fetch_cancel(CommandCall& call, FetchTable& table) {
    auto rid = arg_u32(call, "rid");
    if (!rid) {
        return reject_with(call, rid.error());
    }
    if (auto handle = table.find(call.app, rid.value())) {
        // The local handle keeps the object alive through close_resource, so the flag is set
        // directly rather than left to the destructor.
        handle->state->cancelled = true;
        call.app.close_resource(rid.value());
    }
    call.responder.resolve(nullptr);
    return true;
}

} // namespace

Plugin http_plugin() {
    // One table per plugin instance, shared by every command call through the lambda.
    auto table = std::make_shared<FetchTable>();
    Plugin plugin;
    plugin.name = "http";
    plugin.setup = set_up_curl;
    plugin.on_command = [table](CommandCall& call) {
        if (call.command == "fetch") {
            return fetch(call, *table);
        }
        if (call.command == "fetch_send") {
            return fetch_send(call, *table);
        }
        if (call.command == "fetch_read_body") {
            return fetch_read_body(call, *table);
        }
        // fetch_cancel_body is handled exactly as fetch_cancel: the flag is set and the id closed.
        if (call.command == "fetch_cancel" || call.command == "fetch_cancel_body") {
            return fetch_cancel(call, *table);
        }
        // Any other command name returns false.
        return false;
    };
    return plugin;
}

} // namespace velomar::host
