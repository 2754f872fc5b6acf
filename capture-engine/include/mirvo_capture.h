/*
 * The capture engine's C interface.
 *
 * Every function returns 0 on success and 1 on failure. Texts are NUL-terminated UTF-8 (invalid
 * sequences read as U+FFFD). Results go into `out`, failure texts into `err`: at most cap - 1
 * bytes and a terminating NUL; a null buffer or a capacity of 0 or less is left untouched, and a
 * text that does not fit is cut (possibly inside a multi-byte character) without failing.
 * `out` is written only on success, `err` only on failure. No buffer is kept after a return.
 * Every function may be called from any thread and blocks until its work is done, so callers keep
 * them off their event loop.
 */
#ifndef MIRVO_CAPTURE_H
#define MIRVO_CAPTURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* --- recording --- */

/* --- chunks --- */

/* --- session secret --- */

/*
 * One session text in the desktop's secret store (Secret Service), as an item with the
 * attributes service = the application identifier and account "companion-session". No call ever
 * prompts: a locked keyring is a failure, not a question to the user. A secret service that
 * stops answering is given up after 25 s.
 */

/* Replaces the stored text with `value`. On failure `err` holds "Keychain store failed (<n>).",
 * n being the store's status: -25291 no secret service (no session bus, no service, no default
 * keyring, or no answer in time), -25308 the keyring is locked (or the service wanted to ask the
 * user), -26276 any other failure. */
int32_t mirvo_keychain_store(const char* value, char* err, int32_t errCap);

/* Writes the stored text into `out`, or the empty text when nothing usable is stored. An item
 * left by an older version is moved into the current one. Always 0; `err` is never written. */
int32_t mirvo_keychain_load(char* out, int32_t outCap, char* err, int32_t errCap);

/* Deletes the stored text, the older version's included. Always 0; `err` is never written. */
int32_t mirvo_keychain_clear(char* err, int32_t errCap);

#ifdef __cplusplus
}
#endif

#endif /* MIRVO_CAPTURE_H */
