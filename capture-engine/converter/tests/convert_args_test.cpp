/*
 * Checks parseConvertArgs against the argument list the plugin sends and against lists it must
 * refuse.
 */
#include "convert_args.hpp"

#include <gtest/gtest.h>

namespace mirvo::converter {
namespace {

TEST(ConvertArgs, TakesThePluginsTenArguments) {
    const auto parsed = parseConvertArgs(
        {"-f", "m4af", "-d", "aac", "-b", "48000", "-c", "1", "/r/mic.wav", "/r/send.m4a"});
    ASSERT_TRUE(parsed.request) << parsed.error;
    EXPECT_EQ(parsed.request->source, "/r/mic.wav");
    EXPECT_EQ(parsed.request->output, "/r/send.m4a");
    EXPECT_EQ(parsed.request->bitRate, 48000);
    EXPECT_EQ(parsed.request->channels, 1);
}

// Each list breaks one rule: no files, one file, a wrong format or codec, a non-numeric or
// out-of-range bit rate, three channels, an unknown option, an option without value, three files.
TEST(ConvertArgs, RefusesWhatItCannotMake) {
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"-f", "m4af", "/r/a.wav"},
        {"-f", "wave", "-d", "aac", "/r/a.wav", "/r/b.m4a"},
        {"-d", "alac", "/r/a.wav", "/r/b.m4a"},
        {"-b", "48k", "/r/a.wav", "/r/b.m4a"},
        {"-b", "100", "/r/a.wav", "/r/b.m4a"},
        {"-c", "3", "/r/a.wav", "/r/b.m4a"},
        {"-x", "/r/a.wav", "/r/b.m4a"},
        {"/r/a.wav", "/r/b.m4a", "-c"},
        {"/r/a.wav", "/r/b.m4a", "/r/c.m4a"},
    };
    for (const auto& args : refused) {
        const auto parsed = parseConvertArgs(args);
        EXPECT_FALSE(parsed.request);
        // A refusal must also carry a reason, since the converter prints it.
        EXPECT_FALSE(parsed.error.empty());
    }
}

} // namespace
} // namespace mirvo::converter
