/*
 * Builds the list of plugins handed to the host builder, one fresh instance per entry, seven in
 * all.
 */
#include "plugins.hpp"

#include "mirvo_capture_plugin.hpp"
#include "velomar/host/deep_link_plugin.hpp"
#include "velomar/host/dialog_plugin.hpp"
#include "velomar/host/http_plugin.hpp"
#include "velomar/host/opener_plugin.hpp"
#include "velomar/host/process_plugin.hpp"
#include "velomar/host/updater_plugin.hpp"

namespace velomar {

std::vector<host::Plugin> registered_plugins() {
    // run() registers these in vector order, so moving a line changes setup order; the trailing
    // numbers record each position, and the capture plugin is the only one not from the host
    // library.
    return {
        host::opener_plugin(),           // 1. opener
        host::http_plugin(),             // 2. http
        host::deep_link_plugin(),        // 3. deep-link
        host::process_plugin(),          // 4. process
        host::updater_plugin(),          // 5. updater
        mirvo::plugin::capture_plugin(), // 6. mirvo-capture
        host::dialog_plugin(),           // 7. dialog
    };
}

} // namespace velomar
