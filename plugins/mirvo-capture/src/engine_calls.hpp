// The capture engine's recording functions as one table, so the commands above them can be
// driven by a scripted engine in tests. The product's table holds the functions of
// mirvo_capture.h and nothing else.
#pragma once

#include <cstdint>

namespace mirvo::plugin {

struct EngineCalls {
    std::int32_t (*start_listen)(const char* root_dir, const char* local_ref, char* err,
                                 std::int32_t err_cap);
    std::int32_t (*stop_listen)(char* out, std::int32_t out_cap, char* err, std::int32_t err_cap);
    std::int32_t (*listen_status)(char* out, std::int32_t out_cap);
    std::int32_t (*rotate_listen_chunk)(char* out, std::int32_t out_cap, char* err,
                                        std::int32_t err_cap);
    std::int32_t (*list_chunks)(const char* dir, char* out, std::int32_t out_cap, char* err,
                                std::int32_t err_cap);
    std::int32_t (*prepare_chunks)(const char* dir, char* err, std::int32_t err_cap);
    std::int32_t (*discard_local)(const char* dir, char* err, std::int32_t err_cap);
    std::int32_t (*request_system_permissions)(char* err, std::int32_t err_cap);
};

// The capture engine's own functions.
const EngineCalls& capture_engine_calls();

} // namespace mirvo::plugin
