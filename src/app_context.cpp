/*
 * Assembles the context from the build-time configuration, then adds the embedded page assets and
 * their content-security hashes.
 */
#include "app_context.hpp"

#include "generated_assets.hpp"
#include "generated_config.hpp"

namespace velomar {

host::Context generate_context() {
    host::Context context = generated::config();
    context.assets = generated::assets();
    context.csp_hashes = generated::csp_hashes();
    return context;
}

host::Context context_thread_body() {
    return generate_context();
}

} // namespace velomar
