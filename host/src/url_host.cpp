/*
 * Turns the host part of a URL into its serialized form, or refuses it. parse_host takes one of
 * three paths. Text in brackets goes through parse_ipv6 and then serialize_ipv6. The host of a
 * non-special URL is only checked for forbidden characters and then C0-percent-encoded. The host
 * of a special URL is percent-decoded, lower-cased and checked as an ASCII domain; when its last
 * label looks numeric, parse_ipv4 either replaces it or refuses the whole host. The helpers keep
 * no state, and each works on its argument alone.
 */
#include "url_host.hpp"

#include "url_text.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace velomar::host::url_text {
namespace {

bool is_forbidden_host_char(char c) {
    return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
           c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
           c == ']' || c == '^' || c == '|';
}

bool is_forbidden_domain_char(char c) {
    auto u = static_cast<unsigned char>(c);
    return is_forbidden_host_char(c) || u < 0x20 || c == '%' || u == 0x7F;
}

// ---- IPv4 ----

// nullopt: not a number; the value saturates above 2^32.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    // A "0x" or "0X" prefix means hex, and any other leading zero on text of two or more
    // characters means octal. "0x" alone leaves nothing to read and yields 0, while "08" fails
    // because 8 is not an octal digit.
    int radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = radix == 16 ? (is_hex(c) ? hex_value(c) : -1) : (is_digit(c) ? c - '0' : -1);
        if (digit < 0 || digit >= radix) {
            return std::nullopt;
        }
        value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit);
        // Clamping at 2^33 keeps every product below 2^38, so the 64-bit value cannot wrap. Any
        // clamped value still exceeds the largest limit parse_ipv4 accepts, which is 2^32.
        if (value > (std::uint64_t{1} << 33)) {
            value = std::uint64_t{1} << 33;
        }
    }
    return value;
}

// Always yields at least one part: "" gives one empty part, and "a..b" gives "a", "" and "b".
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == kEnd ? kEnd : at - start));
        if (at == kEnd) {
            return parts;
        }
        start = at + 1;
    }
}

// A trailing dot is dropped once before the test, so "10.0.0.1." ends in "1". The last label
// counts as a number when it is all decimal digits or parses as a hex or octal part, as in
// "a.0x1f", which then makes parse_ipv4 refuse the whole host.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split(domain, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    std::string_view last = parts.back();
    bool digits = !last.empty();
    for (char c : last) {
        digits = digits && is_digit(c);
    }
    return digits || parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split(domain, '.');
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) {
            return std::nullopt;
        }
        numbers.push_back(*number);
    }
    // Every part but the last must fit in one byte. The last part fills all the bytes left, so its
    // limit is 2^(8*(5-n)) for n parts: 2^32 for one part and 2^8 for four.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
    }
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) {
        return std::nullopt;
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift > 0) {
            out += '.';
        }
    }
    return out;
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    // Reads eight 16-bit pieces, and at() returns NUL past the end so look-ahead needs no bound
    // check. compress records the index where "::" stood. Each "::" advances piece itself, so it
    // always claims at least one zero piece, and eight explicit pieces around it run into the
    // piece == 8 refusal.
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) {
        return i < input.size() ? input[i] : '\0';
    };
    // Input starting with a single ":" is refused; only a leading "::" is accepted.
    if (at(p) == ':') {
        if (at(p + 1) != ':') {
            return std::nullopt;
        }
        p += 2;
        compress = ++piece;
    }
    while (p < input.size()) {
        if (piece == 8) {
            return std::nullopt;
        }
        if (at(p) == ':') {
            if (compress) {
                return std::nullopt;
            }
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Reads at most four hex digits per piece. A fifth digit stays unread and then fails the
        // separator test below, so "12345" is refused.
        while (length < 4 && p < input.size() && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        // A dot after the digits means they began a dotted IPv4 tail, so p rewinds to read them
        // again as decimal. The tail needs two free pieces, which is why piece > 6 fails.
        if (at(p) == '.' && p < input.size()) {
            if (length == 0) {
                return std::nullopt;
            }
            p -= length;
            if (piece > 6) {
                return std::nullopt;
            }
            int numbers_seen = 0;
            while (p < input.size()) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (p >= input.size() || !is_digit(at(p))) {
                    return std::nullopt;
                }
                while (p < input.size() && is_digit(at(p))) {
                    unsigned number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) {
                        return std::nullopt;
                    }
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece;
                }
            }
            if (numbers_seen != 4) {
                return std::nullopt;
            }
            break;
        }
        // A ":" after a piece must be followed by more input, so a trailing single ":" as in "1:"
        // fails. Any other character after the digits fails outright.
        if (at(p) == ':' && p < input.size()) {
            ++p;
            if (p >= input.size()) {
                return std::nullopt;
            }
        } else if (p < input.size()) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    std::size_t best_start = 8, best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) {
            ++j;
        }
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) {
            continue;
        }
        ignore0 = false;
        // A run at index 0 writes "::". Elsewhere the previous piece has already written its ":",
        // so one more makes "::", and ignore0 then skips the rest of the run. [1,0,0,0,0,0,0,2]
        // becomes "[1::2]", and 1 followed by seven zeros becomes "[1::]".
        if (i == best_start) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        unsigned value = address[i];
        // Writes lower-case hex without leading zeros; the do-while still writes "0" for a zero
        // piece outside the compressed run.
        do {
            piece.insert(piece.begin(), kHex[value & 0xF]);
            value >>= 4;
        } while (value != 0);
        out += piece;
        if (i != 7) {
            out += ':';
        }
    }
    return out + "]";
}

} // namespace

std::optional<std::string> parse_host(std::string_view input, bool special) {
    // A leading "[" must be matched by a final "]". "[]" reaches parse_ipv6 with empty text and
    // fails there because no piece was written.
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') {
            return std::nullopt;
        }
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) {
            return std::nullopt;
        }
        return serialize_ipv6(*address);
    }
    // A non-special host keeps "%" and non-ASCII bytes, because the forbidden-character test runs
    // on the raw text. C0 encoding then escapes control bytes and bytes above 0x7E. An empty host
    // passes and returns "".
    if (!special) {
        for (char c : input) {
            if (is_forbidden_host_char(c)) {
                return std::nullopt;
            }
        }
        std::string out;
        percent_encode(out, input, EncodeSet::C0);
        return out;
    }
    // Decoding comes first, so escaped letters are lower-cased and escaped forbidden characters
    // are caught. "EX%41MPLE.com" becomes "example.com", while "a%2Fb" fails on "/".
    std::string domain = percent_decode(input);
    for (char& c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return std::nullopt; // internationalized names are not converted (see the header)
        }
        c = lower(c);
    }
    if (domain.empty()) {
        return std::nullopt;
    }
    // "%" is forbidden here, so "%zz", which decoding leaves as it is, and "%25", which decodes to
    // "%", are both refused.
    for (char c : domain) {
        if (is_forbidden_domain_char(c)) {
            return std::nullopt;
        }
    }
    if (ends_in_a_number(domain)) {
        return parse_ipv4(domain);
    }
    return domain;
}

} // namespace velomar::host::url_text
