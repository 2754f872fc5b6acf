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
/* No function lets an exception out. */
#define MIRVO_NOEXCEPT noexcept
extern "C" {
#else
#define MIRVO_NOEXCEPT
#endif

/* --- recording --- */

/* Starts recording the microphone (mic.wav) and the system audio (system.wav) into the folder
 * `localRef` inside `rootDir`. A null, empty or white-space `localRef` names the folder with a new
 * lower-case UUID. Fails with "Microphone access was denied.", "Already listening.",
 * "Microphone is not available.", "Microphone did not start.", "Listen timed out." or a system
 * text. Blocks up to 30 s for a first microphone-permission answer plus 15 s. */
int32_t mirvo_start_listen(const char* rootDir, const char* localRef, char* err,
                           int32_t errCap) MIRVO_NOEXCEPT;

/* Stops the recording and writes its ListenResult as JSON into `out` (an empty localRef when
 * none ran). Fails only with "Listen timed out.". */
int32_t mirvo_stop_listen(char* out, int32_t outCap, char* err, int32_t errCap) MIRVO_NOEXCEPT;

/* Writes the ListenStatus as JSON into `out`. Always 0. */
int32_t mirvo_listen_status(char* out, int32_t outCap) MIRVO_NOEXCEPT;

/* Stops the recording if it writes into `dir`, then deletes `dir` with everything in it.
 * Always 0; `err` is never written. */
int32_t mirvo_discard_local(const char* dir, char* err, int32_t errCap) MIRVO_NOEXCEPT;

/* Asks for the microphone (up to 30 s), then for the system audio (up to 30 s). Always 0;
 * `err` is never written. */
int32_t mirvo_request_system_permissions(char* err, int32_t errCap) MIRVO_NOEXCEPT;

/* --- chunks --- */

/* Rotates the running recording and mixes the rotated pair into its chunk file
 * (chunk-NNN.m4a, AAC in M4A). Writes {"index":N,"ready":true}, or {"index":null,"ready":false}
 * when no recording runs. Fails with "Listen timed out." or the conversion's text; a failed
 * conversion leaves the pair for mirvo_prepare_chunks. */
int32_t mirvo_rotate_listen_chunk(char* out, int32_t outCap, char* err,
                                  int32_t errCap) MIRVO_NOEXCEPT;

/* Writes the chunk files of the folder dir as a JSON array of
 * {"index","filename","contentType","byteSize","durationSeconds"} in ascending index order;
 * a missing or unreadable folder gives []. Always 0; err is never written. */
int32_t mirvo_list_chunks(const char* dir, char* out, int32_t outCap, char* err,
                          int32_t errCap) MIRVO_NOEXCEPT;

/* Converts the folder's rotated pairs that have no chunk yet, then cuts the current recording
 * (mirvo.wav, else mic.wav and system.wav) into chunks of at most 600 s and 20 MiB after the
 * highest chunk index. Audio already cut by an earlier call is not cut again. */
int32_t mirvo_prepare_chunks(const char* dir, char* err, int32_t errCap) MIRVO_NOEXCEPT;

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
int32_t mirvo_keychain_store(const char* value, char* err, int32_t errCap) MIRVO_NOEXCEPT;

/* Writes the stored text into `out`, or the empty text when nothing usable is stored. An item
 * left by an older version is moved into the current one. Always 0; `err` is never written. */
int32_t mirvo_keychain_load(char* out, int32_t outCap, char* err, int32_t errCap) MIRVO_NOEXCEPT;

/* Deletes the stored text, the older version's included. Always 0; `err` is never written. */
int32_t mirvo_keychain_clear(char* err, int32_t errCap) MIRVO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* MIRVO_CAPTURE_H */
