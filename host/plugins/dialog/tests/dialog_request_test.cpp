/*
 * Checks the dialog plugin's argument readers against literal JSON command arguments.
 * read_message_request turns a message call into kind, buttons, title and button labels, filling
 * in defaults, and read_file_request reads the open or save options. Both refuse wrong types using
 * the host's argument error texts. message_answer and file_answer shape what goes back to the
 * page, and mnemonic_label prepares button texts.
 */
#include "dialog_request.hpp"

#include <gtest/gtest.h>

namespace velomar::host::dialog {
namespace {

TEST(MessageRequest, ReadsKindsAndButtons) {
    auto question = read_message_request({{"message", "Delete this mirvo?"},
                                          {"title", "Velomar"},
                                          {"kind", "warning"},
                                          {"buttons", "YesNo"}});
    ASSERT_TRUE(question.ok()) << question.error();
    EXPECT_EQ(question->message, "Delete this mirvo?");
    EXPECT_EQ(question->title, "Velomar");
    EXPECT_EQ(question->kind, MessageKind::Warning);
    EXPECT_EQ(question->buttons, MessageButtons::YesNo);

    // With only a message given, the kind falls back to Info, the buttons to Ok and the title to
    // an empty text.
    auto plain = read_message_request({{"message", "Done"}});
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(plain->kind, MessageKind::Info);
    EXPECT_EQ(plain->buttons, MessageButtons::Ok);
    EXPECT_EQ(plain->title, "");
}

TEST(MessageRequest, TakesThePagesButtonTexts) {
    auto question = read_message_request({{"message", "Supprimer ce mirvo ?"},
                                          {"buttons", "YesNo"},
                                          {"yesLabel", "Oui"},
                                          {"noLabel", "Non"},
                                          {"okLabel", "OK"}});
    ASSERT_TRUE(question.ok()) << question.error();
    EXPECT_EQ(question->yes_label, "Oui");
    EXPECT_EQ(question->no_label, "Non");
    EXPECT_EQ(question->ok_label, "OK");
    // A label must be a string; the number 1 for yesLabel fails the whole read rather than being
    // ignored.
    EXPECT_FALSE(read_message_request({{"message", "m"}, {"yesLabel", 1}}).ok());
    // The expected texts show a leading underscore added and every underscore already present
    // doubled, so "a_b" gives "_" then "a" then "__" then "b".
    EXPECT_EQ(mnemonic_label("Oui"), "_Oui");
    EXPECT_EQ(mnemonic_label("a_b"), "_a__b");
}

TEST(MessageRequest, RefusesWhatItCannotShow) {
    // Each case breaks one rule: no message, a non-string message, an unknown kind, an unknown
    // buttons name, and a title that is an array.
    const std::vector<Json> cases = {
        Json::object(),
        {{"message", 3}},
        {{"message", "m"}, {"kind", "error!"}},
        {{"message", "m"}, {"buttons", "OkCancelMaybe"}},
        {{"message", "m"}, {"title", Json::array()}},
    };
    for (const auto& args : cases) {
        EXPECT_FALSE(read_message_request(args).ok()) << args.dump();
    }
}

TEST(DialogRequest, RefusesInTheHostsArgumentTexts) {
    // The text names the argument, then the command, then the reason; for a missing key the key
    // itself is reported as the argument.
    EXPECT_EQ(read_message_request(Json::object()).error(),
              "invalid args `message` for command `message`: command message missing required "
              "key message");
    EXPECT_EQ(read_message_request({{"message", "m"}, {"title", 3}}).error(),
              "invalid args `title` for command `message`: invalid type number, expected a string");
    // Nested option keys use the same form, naming the bad key inside options; the command is open
    // when the second argument is false and save when it is true.
    EXPECT_EQ(
        read_file_request({{"options", {{"multiple", "yes"}}}}, false).error(),
        "invalid args `multiple` for command `open`: invalid type string, expected a boolean");
    EXPECT_EQ(read_file_request({{"options", "x"}}, true).error(),
              "invalid args `options` for command `save`: invalid type string, expected an object");
}

TEST(MessageAnswer, OnlyAChosenYesIsYes) {
    EXPECT_EQ(message_answer(MessageButtons::YesNo, MessageResponse::Yes), "Yes");
    EXPECT_EQ(message_answer(MessageButtons::YesNo, MessageResponse::No), "No");
    // Closing a YesNo dialog without choosing counts as No, so only an explicit Yes answers Yes.
    EXPECT_EQ(message_answer(MessageButtons::YesNo, MessageResponse::Dismissed), "No");
    EXPECT_EQ(message_answer(MessageButtons::Ok, MessageResponse::Ok), "Ok");
    // An Ok dialog answers Ok however it was closed.
    EXPECT_EQ(message_answer(MessageButtons::Ok, MessageResponse::Dismissed), "Ok");
}

TEST(FileRequest, ReadsOptionsAndShapesTheAnswer) {
    auto open = read_file_request(
        {{"options",
          {{"title", "Pick"},
           {"multiple", true},
           {"defaultPath", "/tmp"},
           {"filters", Json::array({{{"name", "Audio"}, {"extensions", {"m4a", "wav"}}}})}}}},
        false);
    ASSERT_TRUE(open.ok()) << open.error();
    EXPECT_TRUE(open->multiple);
    EXPECT_EQ(open->default_path, "/tmp");
    ASSERT_EQ(open->filters.size(), 1u);
    EXPECT_EQ(open->filters[0].extensions, (std::vector<std::string>{"m4a", "wav"}));
    // With multiple set, the chosen paths come back as an array, and no chosen path answers null.
    EXPECT_EQ(file_answer(open.value(), {"/a", "/b"}), Json::array({"/a", "/b"}));
    EXPECT_EQ(file_answer(open.value(), {}), nullptr);

    // A save with no options at all still reads, with multiple off, and its single path comes back
    // as a plain string.
    auto save = read_file_request(Json::object(), true);
    ASSERT_TRUE(save.ok()) << save.error();
    EXPECT_FALSE(save->multiple);
    EXPECT_EQ(file_answer(save.value(), {"/tmp/x.m4a"}), "/tmp/x.m4a");

    EXPECT_FALSE(read_file_request({{"options", "x"}}, false).ok());
    EXPECT_FALSE(read_file_request({{"options", {{"multiple", "yes"}}}}, false).ok());
    // A filter that has a name but no extensions is refused.
    EXPECT_FALSE(read_file_request({{"options", {{"filters", {{{"name", "A"}}}}}}}, false).ok());
}

} // namespace
} // namespace velomar::host::dialog
