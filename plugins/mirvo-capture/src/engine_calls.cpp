/*
 * Returns the single engine table, a constant built once from mirvo_capture.h's functions in
 * EngineCalls field order.
 */
#include "engine_calls.hpp"

#include <mirvo_capture.h>

namespace mirvo::plugin {

const EngineCalls& capture_engine_calls() {
    static constexpr EngineCalls kEngine = {
        mirvo_start_listen,  mirvo_stop_listen,
        mirvo_listen_status, mirvo_rotate_listen_chunk,
        mirvo_list_chunks,   mirvo_prepare_chunks,
        mirvo_discard_local, mirvo_request_system_permissions,
    };
    return kEngine;
}

} // namespace mirvo::plugin
