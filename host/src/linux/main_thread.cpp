/*
 * Hands std::function tasks to the thread owning GLib's default main context; each task lives in a
 * heap copy that run_task calls once and delete_task frees. queue_on_main_thread always waits for
 * the loop, while the other two may run the task at once.
 */
#include "velomar/host/main_thread.hpp"

#include <glib.h>

namespace velomar::host {
namespace {

gboolean run_task(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    // Removing the source after one call runs each task once; GLib then frees it through
    // delete_task.
    return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

} // namespace

// The main thread is the owner of the default main context: the event loop acquires it.
bool on_main_thread() {
    return g_main_context_is_owner(g_main_context_default());
}

void post_to_main_thread(std::function<void()> task) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task,
                               new std::function<void()>(std::move(task)), delete_task);
}

void queue_on_main_thread(std::function<void()> task) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_task, new std::function<void()>(std::move(task)),
                          delete_task);
    g_source_attach(source, g_main_context_default());
    // The attached context holds its own reference, so the source survives until it has run.
    g_source_unref(source);
}

void run_on_main_thread(std::function<void()> task) {
    if (on_main_thread()) {
        task();
        return;
    }
    post_to_main_thread(std::move(task));
}

} // namespace velomar::host
