/*
 * Implements the recording commands as thin wrappers over the engine's C calls. Each one turns an
 * accepted reference into a NUL-free C path, passes fixed-size output and error buffers, and
 * treats a nonzero return as failure carrying the error buffer's text. Engine output is parsed
 * into records and written again as JSON, so unparseable output becomes a failure. Commands
 * without a result answer the JSON literal null.
 */
#include "recording_commands.hpp"

#include "c_text.hpp"
#include "chunk_scan.hpp"
#include "engine_records.hpp"
#include "local_ref.hpp"

namespace mirvo::plugin {
namespace {

// The JSON answer of commands that succeed without a value.
constexpr const char* kNull = "null";

// The recording folder of an accepted reference, as the engine's C string.
Result<std::string> recording_dir(const Listens& listens, const std::string& local_ref,
                                  std::filesystem::path* folder = nullptr) {
    // A failed listens folder is reported before the reference is examined.
    if (!listens) {
        return fail(listens.error());
    }
    const auto accepted = validate_local_ref(local_ref);
    if (!accepted) {
        return fail(accepted.error());
    }
    const std::filesystem::path dir = listens.value() / accepted.value();
    // The optional out-parameter hands the plain path to callers that also scan the folder
    // themselves.
    if (folder != nullptr) {
        *folder = dir;
    }
    // to_c_string fails on an inner NUL, which would otherwise cut the path short at the engine.
    return to_c_string(path_text(dir));
}

} // namespace

Result<std::string> start_listen(const EngineCalls& engine, const Listens& listens,
                                 const std::optional<std::string>& local_ref) {
    if (!listens) {
        return fail(listens.error());
    }
    std::string reference;
    // A missing or all-white-space reference is passed to the engine as an empty string. Only a
    // non-blank one must pass validation.
    if (local_ref && !trim_white_space(*local_ref).empty()) {
        const auto accepted = validate_local_ref(*local_ref);
        if (!accepted) {
            return fail(accepted.error());
        }
        reference = accepted.value();
    }
    // The root and the reference are both checked for inner NULs before the engine sees either.
    const auto root = to_c_string(path_text(listens.value()));
    if (!root) {
        return fail(root.error());
    }
    const auto c_reference = to_c_string(reference);
    if (!c_reference) {
        return fail(c_reference.error());
    }
    CBuffer err(kErrorBufferSize);
    // On failure, the engine is expected to have written its message into `err`.
    if (engine.start_listen(root->c_str(), c_reference->c_str(), err.data(), err.capacity()) != 0) {
        return fail(err.text());
    }
    return std::string(kNull);
}

Result<std::string> stop_listen(const EngineCalls& engine) {
    CBuffer out(kRecordBufferSize);
    CBuffer err(kErrorBufferSize);
    if (engine.stop_listen(out.data(), out.capacity(), err.data(), err.capacity()) != 0) {
        return fail(err.text());
    }
    // Parsing before answering means malformed engine output is reported as a failure rather than
    // passed through.
    const auto result = read_listen_result(out.text());
    if (!result) {
        return fail(result.error());
    }
    return write_listen_result(result.value());
}

Result<std::string> listen_status(const EngineCalls& engine) {
    CBuffer out(kRecordBufferSize);
    // This call takes no error buffer, so a fixed text reports its failure.
    if (engine.listen_status(out.data(), out.capacity()) != 0) {
        return fail("Listen status failed.");
    }
    const auto status = read_listen_status(out.text());
    if (!status) {
        return fail(status.error());
    }
    return write_listen_status(status.value());
}

Result<std::string> rotate_listen_chunk(const EngineCalls& engine) {
    CBuffer out(kRecordBufferSize);
    CBuffer err(kErrorBufferSize);
    if (engine.rotate_listen_chunk(out.data(), out.capacity(), err.data(), err.capacity()) != 0) {
        return fail(err.text());
    }
    // Parsed and written again, like the other record-returning commands.
    const auto result = read_rotate_chunk_result(out.text());
    if (!result) {
        return fail(result.error());
    }
    return write_rotate_chunk_result(result.value());
}

Result<std::string> list_local_chunks(const EngineCalls& engine, const Listens& listens,
                                      const std::string& local_ref) {
    std::filesystem::path folder;
    const auto dir = recording_dir(listens, local_ref, &folder);
    if (!dir) {
        return fail(dir.error());
    }
    CBuffer out(kChunkListBufferSize);
    CBuffer err(kErrorBufferSize);
    // Errors from the engine itself are final; the folder scan below replaces only an empty or
    // unparseable list.
    if (engine.list_chunks(dir->c_str(), out.data(), out.capacity(), err.data(), err.capacity()) !=
        0) {
        return fail(err.text());
    }
    const std::string text = out.text();
    if (!text.empty()) {
        // A list cut at the buffer's end no longer parses; the folder scan answers instead.
        if (const auto chunks = read_local_chunks(text); chunks) {
            return write_local_chunks(chunks.value());
        }
    }
    // Falls back to scanning the chunk files in the folder when the engine's list is empty or
    // cannot be parsed.
    const auto scanned = scan_chunk_files(folder);
    if (!scanned) {
        return fail(scanned.error());
    }
    return write_local_chunks(scanned.value());
}

Result<std::string> prepare_chunks(const EngineCalls& engine, const Listens& listens,
                                   const std::string& local_ref) {
    const auto dir = recording_dir(listens, local_ref);
    if (!dir) {
        return fail(dir.error());
    }
    CBuffer err(kErrorBufferSize);
    // Only a nonzero return counts as failure; whatever `err` holds otherwise is ignored.
    if (engine.prepare_chunks(dir->c_str(), err.data(), err.capacity()) != 0) {
        return fail(err.text());
    }
    return std::string(kNull);
}

Result<std::string> discard_local(const EngineCalls& engine, const Listens& listens,
                                  const std::string& local_ref) {
    const auto dir = recording_dir(listens, local_ref);
    if (!dir) {
        return fail(dir.error());
    }
    CBuffer err(kErrorBufferSize);
    // Removal is left entirely to the engine; this side only validates the reference and builds
    // the path.
    if (engine.discard_local(dir->c_str(), err.data(), err.capacity()) != 0) {
        return fail(err.text());
    }
    return std::string(kNull);
}

Result<std::string> request_system_permissions(const EngineCalls& engine) {
    CBuffer err(kErrorBufferSize);
    // No reference or folder is involved; the engine's error text is the whole failure.
    if (engine.request_system_permissions(err.data(), err.capacity()) != 0) {
        return fail(err.text());
    }
    return std::string(kNull);
}

} // namespace mirvo::plugin
