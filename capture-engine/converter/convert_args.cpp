/*
 * Turns the converter's argument list into a ConvertRequest or the text of one refusal. Arguments
 * are read in one pass: each of the four options takes the next argument as its value, a repeated
 * option keeps its last value, and anything else is a file. The collected values are then checked
 * in order, and only the first failed check is reported.
 */
#include "convert_args.hpp"

#include <charconv>

namespace mirvo::converter {
namespace {

// Only text that from_chars consumes entirely counts, so "48k", an empty string or a value beyond
// int gives nothing.
std::optional<int> parseInt(const std::string& text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

ParsedArgs refuse(std::string reason) {
    return ParsedArgs{std::nullopt, std::move(reason)};
}

} // namespace

ParsedArgs parseConvertArgs(const std::vector<std::string>& args) {
    std::optional<std::string> format;
    std::optional<std::string> codec;
    std::optional<int> bitRate;
    std::optional<int> channels;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool option = arg == "-f" || arg == "-d" || arg == "-b" || arg == "-c";
        if (!option) {
            // A lone "-" counts as a file name.
            if (arg.starts_with("-") && arg != "-") {
                return refuse("unknown option " + arg);
            }
            files.push_back(arg);
            continue;
        }
        if (i + 1 >= args.size()) {
            return refuse("option " + arg + " needs a value");
        }
        // The value is taken even when it looks like an option, so "-b -c" makes "-c" the bit
        // rate, which is then refused.
        const std::string& value = args[++i];
        if (arg == "-f") {
            format = value;
        } else if (arg == "-d") {
            codec = value;
        } else if (arg == "-b") {
            bitRate = parseInt(value);
            if (!bitRate) {
                return refuse("bit rate must be a whole number");
            }
        } else {
            channels = parseInt(value);
            if (!channels) {
                return refuse("channel count must be a whole number");
            }
        }
    }
    if (files.size() != 2) {
        return refuse("expected a source and an output file");
    }
    if (format.value_or("m4af") != "m4af") {
        return refuse("only the file format m4af is supported");
    }
    if (codec.value_or("aac") != "aac") {
        return refuse("only the data format aac is supported");
    }
    ConvertRequest request;
    // Defaults fill in before the range checks, so leaving out -b and -c gives 48000 and 1, which
    // pass.
    request.bitRate = bitRate.value_or(48000);
    request.channels = channels.value_or(1);
    if (request.bitRate < 8000 || request.bitRate > 320000) {
        return refuse("bit rate must be from 8000 to 320000");
    }
    if (request.channels != 1 && request.channels != 2) {
        return refuse("channel count must be 1 or 2");
    }
    request.source = files[0];
    request.output = files[1];
    return ParsedArgs{std::move(request), {}};
}

} // namespace mirvo::converter
