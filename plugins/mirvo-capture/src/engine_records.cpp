/*
 * Converts the capture engine's JSON texts into the four record types and back. Each reader parses
 * strictly, opens the value as a named record, then reads its fields one by one through
 * MIRVO_READ. The first missing, mistyped or out-of-range field ends the read with that field's
 * text. Writers build ordered JSON, so keys come out in insertion order, and dump compactly.
 */
#include "engine_records.hpp"

#include "strict_json.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace mirvo::plugin {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// Ceilings passed to whole_number: indices must fit 32 bits before their narrowing cast, sizes and
// durations 64 bits.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Evaluates a field read; a failure leaves the enclosing reader with its text.
#define MIRVO_READ(target, expression)                                                             \
    do {                                                                                           \
        auto field_ = (expression);                                                                \
        if (!field_) {                                                                             \
            return fail(field_.error());                                                           \
        }                                                                                          \
        target = std::move(field_.value());                                                        \
    } while (false)

Result<LocalChunk> chunk_from(const json& value) {
    auto reader = RecordReader::open(value, "LocalChunk");
    if (!reader) {
        return fail(reader.error());
    }
    LocalChunk chunk;
    std::uint64_t index = 0;
    // Read as 64 bits with a 32-bit ceiling, so the cast below cannot truncate; 4294967296, for
    // example, already fails in the read.
    MIRVO_READ(index, reader->whole_number("index", kU32Max));
    chunk.index = static_cast<std::uint32_t>(index);
    MIRVO_READ(chunk.filename, reader->text("filename"));
    MIRVO_READ(chunk.content_type, reader->text("contentType"));
    MIRVO_READ(chunk.byte_size, reader->whole_number("byteSize", kU64Max));
    MIRVO_READ(chunk.duration_seconds, reader->whole_number("durationSeconds", kU64Max));
    return chunk;
}

// Compact output with no indent; ensure_ascii is false, so non-ASCII text is kept as is, and
// invalid UTF-8 is replaced instead of throwing.
std::string dump(const ordered& value) {
    return value.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

ordered chunk_json(const LocalChunk& chunk) {
    ordered out = ordered::object();
    // ordered_json keeps insertion order, so index is the first key the page sees.
    out["index"] = chunk.index;
    out["filename"] = chunk.filename;
    out["contentType"] = chunk.content_type;
    out["byteSize"] = chunk.byte_size;
    out["durationSeconds"] = chunk.duration_seconds;
    return out;
}

} // namespace

Result<ListenStatus> read_listen_status(std::string_view text) {
    auto parsed = parse_strict_json(text);
    if (!parsed) {
        return fail(parsed.error());
    }
    auto reader = RecordReader::open(parsed.value(), "ListenStatus");
    if (!reader) {
        return fail(reader.error());
    }
    // The fields are read in this order, which decides which error is reported when several are
    // wrong; the key order in the text does not matter.
    ListenStatus status;
    MIRVO_READ(status.listening, reader->boolean("listening"));
    MIRVO_READ(status.elapsed_seconds, reader->whole_number("elapsedSeconds", kU64Max));
    std::optional<std::string> local_ref;
    // A localRef the reader reports as none becomes the empty string, which write_listen_status
    // then writes as "" rather than null.
    MIRVO_READ(local_ref, reader->optional_text("localRef"));
    status.local_ref = local_ref.value_or("");
    return status;
}

Result<ListenResult> read_listen_result(std::string_view text) {
    auto parsed = parse_strict_json(text);
    if (!parsed) {
        return fail(parsed.error());
    }
    auto reader = RecordReader::open(parsed.value(), "ListenResult");
    if (!reader) {
        return fail(reader.error());
    }
    ListenResult result;
    MIRVO_READ(result.local_ref, reader->text("localRef"));
    MIRVO_READ(result.duration_seconds, reader->whole_number("durationSeconds", kU64Max));
    MIRVO_READ(result.filename, reader->text("filename"));
    MIRVO_READ(result.content_type, reader->text("contentType"));
    MIRVO_READ(result.byte_size, reader->whole_number("byteSize", kU64Max));
    return result;
}

Result<RotateChunkResult> read_rotate_chunk_result(std::string_view text) {
    auto parsed = parse_strict_json(text);
    if (!parsed) {
        return fail(parsed.error());
    }
    auto reader = RecordReader::open(parsed.value(), "RotateChunkResult");
    if (!reader) {
        return fail(reader.error());
    }
    RotateChunkResult result;
    std::optional<std::uint64_t> index;
    // No index leaves result.index empty, and write_rotate_chunk_result turns that back into null.
    MIRVO_READ(index, reader->optional_whole_number("index", kU32Max));
    if (index) {
        result.index = static_cast<std::uint32_t>(*index);
    }
    MIRVO_READ(result.ready, reader->boolean("ready"));
    return result;
}

Result<std::vector<LocalChunk>> read_local_chunks(std::string_view text) {
    auto parsed = parse_strict_json(text);
    if (!parsed) {
        return fail(parsed.error());
    }
    // An object or scalar fails here, before any element is read.
    if (!parsed->is_array()) {
        return fail("invalid chunk list: expected a JSON array");
    }
    std::vector<LocalChunk> chunks;
    chunks.reserve(parsed->size());
    for (const json& element : parsed.value()) {
        auto chunk = chunk_from(element);
        // One failing element fails the whole list; no partial list is returned.
        if (!chunk) {
            return fail(chunk.error());
        }
        chunks.push_back(std::move(chunk.value()));
    }
    return chunks;
}

std::string write_listen_status(const ListenStatus& status) {
    ordered out = ordered::object();
    out["listening"] = status.listening;
    out["elapsedSeconds"] = status.elapsed_seconds;
    out["localRef"] = status.local_ref;
    return dump(out);
}

std::string write_listen_result(const ListenResult& result) {
    ordered out = ordered::object();
    out["localRef"] = result.local_ref;
    out["durationSeconds"] = result.duration_seconds;
    out["filename"] = result.filename;
    out["contentType"] = result.content_type;
    out["byteSize"] = result.byte_size;
    return dump(out);
}

std::string write_rotate_chunk_result(const RotateChunkResult& result) {
    ordered out = ordered::object();
    // An empty index is written as null, so the key is always present.
    out["index"] = result.index ? ordered(*result.index) : ordered(nullptr);
    out["ready"] = result.ready;
    return dump(out);
}

std::string write_local_chunks(const std::vector<LocalChunk>& chunks) {
    // An empty vector is written as [].
    ordered out = ordered::array();
    for (const LocalChunk& chunk : chunks) {
        out.push_back(chunk_json(chunk));
    }
    return dump(out);
}

} // namespace mirvo::plugin
