// The session-secret functions of the C interface.
#include "c_buffer.hpp"
#include "keychain.hpp"
#include "linux/secret_service_store.hpp"
#include "mirvo_capture.h"

#include <chrono>

namespace mirvo {
namespace {

// Bounds one whole operation against a service that stopped answering; a working keyring
// answers within milliseconds.
constexpr std::chrono::seconds kKeychainOperationBudget{10};

// Each call builds its own SecretServiceStore, bounded by kKeychainOperationBudget, plus an
// UnsignedCode signer and a Keychain under keychainServiceName(). It passes that keychain to the
// operation and returns whatever the operation returns, so nothing is shared between calls.
template <class Operation> auto withKeychain(Operation&& operation) {
    SecretServiceStore store(kKeychainOperationBudget);
    UnsignedCode signing;
    const Keychain keychain{store, signing, keychainServiceName()};
    return operation(keychain);
}

} // namespace

// The service name for stored secrets is the build's VELOMAR_IDENTIFIER.
std::string keychainServiceName() {
    return VELOMAR_IDENTIFIER;
}

} // namespace mirvo

extern "C" int32_t mirvo_keychain_store(const char* value, char* err, int32_t errCap) {
    return mirvo::cBoundary(err, errCap, [&] {
        // The C string is turned into a std::string before the keychain is built.
        const std::string text = mirvo::readCText(value);
        return mirvo::withKeychain(
            [&](const mirvo::Keychain& keychain) { return mirvo::keychainStore(keychain, text); });
    });
}

extern "C" int32_t mirvo_keychain_load(char* out, int32_t outCap, char* err, int32_t errCap) {
    return mirvo::cBoundary(err, errCap, [&]() -> mirvo::Result<void> {
        // The text is copied into out (at most outCap) only after withKeychain has returned and
        // its store is gone.
        const std::string text = mirvo::withKeychain(
            [](const mirvo::Keychain& keychain) { return mirvo::keychainLoad(keychain); });
        mirvo::copyToCBuffer(text, out, outCap);
        return {};
    });
}

extern "C" int32_t mirvo_keychain_clear(char* err, int32_t errCap) {
    return mirvo::cBoundary(err, errCap, [&]() -> mirvo::Result<void> {
        mirvo::withKeychain([](const mirvo::Keychain& keychain) {
            mirvo::keychainClear(keychain);
            return 0;
        });
        return {};
    });
}
