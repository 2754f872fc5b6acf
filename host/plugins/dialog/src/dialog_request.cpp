/*
 * Turns the page's JSON arguments into MessageRequest and FileRequest values, and turns the user's
 * choice back into JSON, without touching GTK. Reading goes through the shared argument helpers,
 * so each error names the command and the key. All fields of a group are read first, and the first
 * failing field, in a fixed order, decides the error. The same request later shapes the answer:
 * message_answer depends on the buttons, file_answer on multiple.
 */
#include "dialog_request.hpp"

#include "velomar/host/args.hpp"

namespace velomar::host::dialog {
namespace {

constexpr std::string_view kMessage = "message";

// The dialogs' optional texts: absent and null are the empty text.
Result<std::string> optional_text(const Json& args, std::string_view command,
                                  std::string_view key) {
    // A wrong type comes back as the helper's error; absent or null becomes the empty string.
    auto text = arg_optional_text(args, command, key);
    if (!text) {
        return fail(text.error());
    }
    return text.value().value_or(std::string());
}

// An optional flag: absent and null are false.
Result<bool> optional_flag(const Json& args, std::string_view command, std::string_view key) {
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) {
        return false;
    }
    return arg_bool(args, command, key);
}

Result<std::vector<FileFilter>> read_filters(const Json& options, std::string_view command) {
    std::vector<FileFilter> filters;
    auto it = options.find("filters");
    if (it == options.end() || it->is_null()) {
        return filters;
    }
    // One error covers every shape fault, so the page always sees the expected form.
    const Error invalid = arg_error(command, "filters", "expected [{name, extensions: [text...]}]");
    if (!it->is_array()) {
        return invalid;
    }
    for (const Json& item : *it) {
        // {"name": "Images", "extensions": ["png", "jpg"]} passes; an extensions list such as
        // ["png", 3] rejects the whole filters list. An empty list of extensions, or of filters,
        // is accepted.
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string() ||
            !item.contains("extensions") || !item["extensions"].is_array()) {
            return invalid;
        }
        FileFilter filter{item["name"].get<std::string>(), {}};
        for (const Json& extension : item["extensions"]) {
            if (!extension.is_string()) {
                return invalid;
            }
            filter.extensions.push_back(extension.get<std::string>());
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

} // namespace

Result<MessageRequest> read_message_request(const Json& args) {
    MessageRequest request;
    auto message = arg_text(args, kMessage, "message");
    if (!message) {
        return fail(message.error());
    }
    request.message = std::move(message.value());
    auto title = optional_text(args, kMessage, "title");
    auto kind = optional_text(args, kMessage, "kind");
    auto buttons = optional_text(args, kMessage, "buttons");
    // The error reported first is title's, then kind's, then buttons'.
    if (!title || !kind || !buttons) {
        return fail(!title ? title.error() : !kind ? kind.error() : buttons.error());
    }
    auto yes_label = optional_text(args, kMessage, "yesLabel");
    auto no_label = optional_text(args, kMessage, "noLabel");
    auto ok_label = optional_text(args, kMessage, "okLabel");
    if (!yes_label || !no_label || !ok_label) {
        return fail(!yes_label  ? yes_label.error()
                    : !no_label ? no_label.error()
                                : ok_label.error());
    }
    request.yes_label = std::move(yes_label.value());
    request.no_label = std::move(no_label.value());
    request.ok_label = std::move(ok_label.value());
    request.title = title.value();
    // Absent or null (empty) and "info" stay Info. Matching is exact: "Warning" or "error" fails,
    // e.g. "error (expected info or warning)".
    if (kind.value() == "warning") {
        request.kind = MessageKind::Warning;
    } else if (!kind->empty() && kind.value() != "info") {
        return arg_error(kMessage, "kind", kind.value() + " (expected info or warning)");
    }
    // Empty and "Ok" keep Ok; anything other than exactly "YesNo" fails.
    if (buttons.value() == "YesNo") {
        request.buttons = MessageButtons::YesNo;
    } else if (!buttons->empty() && buttons.value() != "Ok") {
        return arg_error(kMessage, "buttons", buttons.value() + " (expected Ok or YesNo)");
    }
    return request;
}

Result<FileRequest> read_file_request(const Json& args, bool save) {
    const std::string_view command = save ? "save" : "open";
    FileRequest request;
    request.save = save;
    // An empty object stands in for missing options, so the defaults flow through the same
    // readers; it is static so the reference taken below stays valid.
    static const Json kNoOptions = Json::object();
    // Non-object arguments get the defaults instead of an error.
    const auto it = args.is_object() ? args.find("options") : args.end();
    const bool given = args.is_object() && it != args.end() && !it->is_null();
    if (given && !it->is_object()) {
        // arg_object is called here only to build its error for options that are present but not
        // an object.
        auto wrong = arg_object(args, command, "options");
        return fail(wrong.error());
    }
    const Json& options = given ? *it : kNoOptions;
    auto title = optional_text(options, command, "title");
    auto default_path = optional_text(options, command, "defaultPath");
    auto multiple = optional_flag(options, command, "multiple");
    auto directory = optional_flag(options, command, "directory");
    auto filters = read_filters(options, command);
    if (!title || !default_path || !multiple || !directory || !filters) {
        return fail(!title          ? title.error()
                    : !default_path ? default_path.error()
                    : !multiple     ? multiple.error()
                    : !directory    ? directory.error()
                                    : filters.error());
    }
    request.title = title.value();
    // An empty defaultPath means no default path.
    if (!default_path->empty()) {
        request.default_path = default_path.value();
    }
    request.filters = std::move(filters.value());
    // multiple and directory are still validated for save but are always false there, even when
    // given as true.
    request.multiple = !save && multiple.value();
    request.directory = !save && directory.value();
    return request;
}

// Example: "Save_As" becomes "_Save__As": the leading underscore marks S as the accelerator, and
// the doubled one is drawn as a plain underscore. An empty label gives "_".
std::string mnemonic_label(std::string_view label) {
    std::string out = "_";
    for (char c : label) {
        out += c;
        if (c == '_') {
            out += '_';
        }
    }
    return out;
}

// With Ok buttons the answer is always "Ok", even when the dialog was dismissed. With YesNo, every
// response but Yes, Dismissed included, is "No".
std::string message_answer(MessageButtons buttons, MessageResponse response) {
    if (buttons == MessageButtons::Ok) {
        return "Ok";
    }
    return response == MessageResponse::Yes ? "Yes" : "No";
}

// With multiple set, even one chosen path is returned as an array; otherwise only the first path
// is returned.
Json file_answer(const FileRequest& request, const std::vector<std::string>& paths) {
    if (paths.empty()) {
        return nullptr;
    }
    if (request.multiple) {
        return Json(paths);
    }
    return paths.front();
}

} // namespace velomar::host::dialog
