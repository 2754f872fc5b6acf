// The engine's eleven C functions. Each passes through the one boundary filter (cBoundary), so
// only 0 or 1 leaves and no exception crosses into C.
#include "c_buffer.hpp"
#include "chunk_rotation.hpp"
#include "chunks.hpp"
#include "keychain.hpp"
#include "linux/secret_service_store.hpp"
#include "listen_session.hpp"
#include "mirvo_capture.h"
#include "permissions.hpp"
#include "recording_api.hpp"

#include <chrono>

using mirvo::cBoundary;
using mirvo::copyToCBuffer;
using mirvo::MirvoListenSession;
using mirvo::readCText;
using mirvo::Result;

namespace {

// The record a function answers when it never fails but could not make its text.
constexpr const char* kStatusOfNoRecording = R"({"listening":false,"elapsedSeconds":0})";
constexpr const char* kNoChunks = "[]";

// Bounds each call to a secret service that stopped answering: the session bus's own reply
// time-out. A working keyring answers within milliseconds, but the first call of a process on a
// loaded machine has been seen to take over 15 s.
constexpr std::chrono::seconds kKeychainCallBound{25};

template <class Operation> auto withKeychain(Operation&& operation) {
    mirvo::SecretServiceStore store(kKeychainCallBound);
    mirvo::UnsignedCode signing;
    const mirvo::Keychain keychain{store, signing, mirvo::keychainServiceName()};
    return operation(keychain);
}

// A function that always answers 0: its failure leaves `fallback` in out, or nothing.
template <class Operation>
int32_t neverFails(char* out, int32_t outCap, const char* fallback, Operation&& operation) {
    if (cBoundary(nullptr, 0, std::forward<Operation>(operation)) != 0 && fallback != nullptr) {
        copyToCBuffer(fallback, out, outCap);
    }
    return 0;
}

} // namespace

/* --- recording --- */

extern "C" int32_t mirvo_start_listen(const char* rootDir, const char* localRef, char* err,
                                      int32_t errCap) noexcept {
    return cBoundary(err, errCap, [&] {
        return mirvo::startListen(MirvoListenSession::sharedSession(), readCText(rootDir),
                                  readCText(localRef));
    });
}

extern "C" int32_t mirvo_stop_listen(char* out, int32_t outCap, char* err,
                                     int32_t errCap) noexcept {
    return cBoundary(err, errCap, [&]() -> Result<void> {
        auto text = mirvo::stopListenText(MirvoListenSession::sharedSession());
        if (!text.ok()) {
            return text.error();
        }
        copyToCBuffer(text.value(), out, outCap);
        return {};
    });
}

extern "C" int32_t mirvo_listen_status(char* out, int32_t outCap) noexcept {
    return neverFails(out, outCap, kStatusOfNoRecording, [&]() -> Result<void> {
        copyToCBuffer(mirvo::listenStatusText(MirvoListenSession::sharedSession()), out, outCap);
        return {};
    });
}

extern "C" int32_t mirvo_discard_local(const char* dir, char* /*err*/,
                                       int32_t /*errCap*/) noexcept {
    return neverFails(nullptr, 0, nullptr, [&]() -> Result<void> {
        MirvoListenSession::sharedSession().discardLocal(readCText(dir));
        return {};
    });
}

extern "C" int32_t mirvo_request_system_permissions(char* /*err*/, int32_t /*errCap*/) noexcept {
    return neverFails(nullptr, 0, nullptr, []() -> Result<void> {
        mirvo::systemPermissions()->requestSystemPermissions();
        return {};
    });
}

/* --- chunks --- */

extern "C" int32_t mirvo_rotate_listen_chunk(char* out, int32_t outCap, char* err,
                                             int32_t errCap) noexcept {
    return cBoundary(err, errCap, [&]() -> Result<void> {
        auto rotated = mirvo::MirvoChunks::rotateAndConvert();
        if (!rotated) {
            return rotated.error();
        }
        copyToCBuffer(mirvo::MirvoChunks::rotateChunkResultJSON(rotated.value()), out, outCap);
        return {};
    });
}

extern "C" int32_t mirvo_list_chunks(const char* dir, char* out, int32_t outCap, char* /*err*/,
                                     int32_t /*errCap*/) noexcept {
    return neverFails(out, outCap, kNoChunks, [&]() -> Result<void> {
        copyToCBuffer(mirvo::MirvoChunks::listChunksJSON(std::filesystem::path(readCText(dir))),
                      out, outCap);
        return {};
    });
}

extern "C" int32_t mirvo_prepare_chunks(const char* dir, char* err, int32_t errCap) noexcept {
    return cBoundary(err, errCap, [&]() -> Result<void> {
        return mirvo::MirvoChunks::prepareChunks(std::filesystem::path(readCText(dir)));
    });
}

/* --- session secret --- */

extern "C" int32_t mirvo_keychain_store(const char* value, char* err, int32_t errCap) noexcept {
    return cBoundary(err, errCap, [&] {
        const std::string text = readCText(value);
        return withKeychain(
            [&](const mirvo::Keychain& keychain) { return mirvo::keychainStore(keychain, text); });
    });
}

extern "C" int32_t mirvo_keychain_load(char* out, int32_t outCap, char* err,
                                       int32_t errCap) noexcept {
    return cBoundary(err, errCap, [&]() -> Result<void> {
        const std::string text = withKeychain(
            [](const mirvo::Keychain& keychain) { return mirvo::keychainLoad(keychain); });
        copyToCBuffer(text, out, outCap);
        return {};
    });
}

extern "C" int32_t mirvo_keychain_clear(char* err, int32_t errCap) noexcept {
    return cBoundary(err, errCap, [&]() -> Result<void> {
        withKeychain([](const mirvo::Keychain& keychain) {
            mirvo::keychainClear(keychain);
            return 0;
        });
        return {};
    });
}
