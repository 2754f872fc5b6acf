// Command line of the bundle's audio converter, in the form the plugin uses:
//   -f m4af -d aac -b <bits per second> -c <channels> <source> <output>
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mirvo::converter {

struct ConvertRequest {
    std::string source;
    std::string output;
    int bitRate = 0;
    int channels = 0;
};

// The request, or the reason the command line is refused. Only M4A files with AAC audio, one or
// two channels and a bit rate from 8,000 to 320,000 are made.
struct ParsedArgs {
    std::optional<ConvertRequest> request;
    std::string error;
};

ParsedArgs parseConvertArgs(const std::vector<std::string>& args);

} // namespace mirvo::converter
