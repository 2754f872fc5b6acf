// An engine table whose answers a test scripts, for the command logic above the C functions.
// It keeps what each call received.
#pragma once

#include "engine_calls.hpp"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace mirvo::plugin::testing {

// Each table entry is a captureless lambda, so the entries reach the script and the call log only
// through the single instance().
struct ScriptedEngine {
    struct Call {
        std::string function;
        std::vector<std::string> texts; // the C texts it was given
        std::int32_t out_cap = -1;
        std::int32_t err_cap = -1;
        // Whether every byte of both buffers was NUL when the call arrived. This lets a test check
        // that the caller cleared its buffers first.
        bool buffers_zeroed = true;
    };

    // The script's return value. Zero copies out into the output buffer; any other value copies
    // err into the error buffer instead.
    std::int32_t result = 0;
    std::string out;
    std::string err;
    std::vector<Call> calls;
    std::mutex mutex;

    static ScriptedEngine& instance() {
        static ScriptedEngine engine;
        return engine;
    }
    // The instance lives for the whole test process, so each test resets the script and the log
    // before relying on them.
    void reset() {
        std::lock_guard lock(mutex);
        result = 0;
        out.clear();
        err.clear();
        calls.clear();
    }

    // A null buffer counts as zeroed, so calls without an output or error buffer do not fail the
    // check.
    static bool zeroed(const char* buffer, std::int32_t cap) {
        for (std::int32_t i = 0; buffer != nullptr && i < cap; ++i) {
            if (buffer[i] != '\0') {
                return false;
            }
        }
        return true;
    }
    // Copies at most cap - 1 bytes and always ends with a NUL. For example, "hello" with cap 4
    // becomes "hel". A null buffer or a cap of zero or less writes nothing.
    static void copy(const std::string& text, char* buffer, std::int32_t cap) {
        if (buffer == nullptr || cap <= 0) {
            return;
        }
        const std::size_t n = std::min(text.size(), static_cast<std::size_t>(cap) - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    // A missing buffer is logged with cap -1, so a test can tell no buffer apart from a zero
    // capacity. The lock covers both the log and the copy, so concurrent calls are logged whole,
    // one after another.
    std::int32_t answer(Call call, char* o, std::int32_t oc, char* e, std::int32_t ec) {
        std::lock_guard lock(mutex);
        call.out_cap = o != nullptr ? oc : -1;
        call.err_cap = e != nullptr ? ec : -1;
        call.buffers_zeroed = zeroed(o, oc) && zeroed(e, ec);
        calls.push_back(call);
        if (result == 0) {
            copy(out, o, oc);
        } else {
            copy(err, e, ec);
        }
        return result;
    }

    static const EngineCalls& calls_table() {
        // The entries follow the order of EngineCalls' members. Functions without an output buffer
        // pass nullptr and 0, and listen_status has no error buffer.
        static const EngineCalls table = {
            [](const char* root, const char* ref, char* e, std::int32_t ec) {
                return instance().answer({"start_listen", {root, ref}}, nullptr, 0, e, ec);
            },
            [](char* o, std::int32_t oc, char* e, std::int32_t ec) {
                return instance().answer({"stop_listen", {}}, o, oc, e, ec);
            },
            [](char* o, std::int32_t oc) {
                return instance().answer({"listen_status", {}}, o, oc, nullptr, 0);
            },
            [](char* o, std::int32_t oc, char* e, std::int32_t ec) {
                return instance().answer({"rotate_listen_chunk", {}}, o, oc, e, ec);
            },
            [](const char* dir, char* o, std::int32_t oc, char* e, std::int32_t ec) {
                return instance().answer({"list_chunks", {dir}}, o, oc, e, ec);
            },
            [](const char* dir, char* e, std::int32_t ec) {
                return instance().answer({"prepare_chunks", {dir}}, nullptr, 0, e, ec);
            },
            [](const char* dir, char* e, std::int32_t ec) {
                return instance().answer({"discard_local", {dir}}, nullptr, 0, e, ec);
            },
            [](char* e, std::int32_t ec) {
                return instance().answer({"request_system_permissions", {}}, nullptr, 0, e, ec);
            },
        };
        return table;
    }
};

} // namespace mirvo::plugin::testing
