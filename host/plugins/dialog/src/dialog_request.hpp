// The dialogs' requests as read from the page's arguments, and their answers; no GTK here.
#pragma once

#include "velomar/host/app.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velomar::host::dialog {

enum class MessageKind { Info, Warning };
enum class MessageButtons { Ok, YesNo };

struct MessageRequest {
    std::string message;
    std::string title;
    MessageKind kind = MessageKind::Info;
    MessageButtons buttons = MessageButtons::Ok;
    // The page's own button texts, in its language; empty leaves the toolkit's (in the process's
    // locale, which need not be the page's).
    std::string yes_label;
    std::string no_label;
    std::string ok_label;
};

// A button text as a mnemonic label: its first letter is the keyboard accelerator (Alt+letter),
// and an underscore of the text stays an underscore.
std::string mnemonic_label(std::string_view label);

// How the user closed a message dialog.
enum class MessageResponse { Ok, Yes, No, Dismissed };

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions; // without the dot; "*" for any
};

struct FileRequest {
    bool save = false;
    std::string title;
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
    bool multiple = false;  // open only
    bool directory = false; // open only
};

Result<MessageRequest> read_message_request(const Json& args);
Result<FileRequest> read_file_request(const Json& args, bool save);

// "Ok", "Yes" or "No" for the page.
std::string message_answer(MessageButtons buttons, MessageResponse response);

// null when nothing was chosen; one path, or a list when several may be chosen.
Json file_answer(const FileRequest& request, const std::vector<std::string>& paths);

} // namespace velomar::host::dialog
