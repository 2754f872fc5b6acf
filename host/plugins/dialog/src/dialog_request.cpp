#include "dialog_request.hpp"

namespace velomar::host::dialog {
namespace {

Result<std::string> optional_text(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::string();
    }
    if (!it->is_string()) {
        return fail(std::string("invalid ") + key + ": expected a text");
    }
    return it->get<std::string>();
}

Result<bool> optional_flag(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return false;
    }
    if (!it->is_boolean()) {
        return fail(std::string("invalid ") + key + ": expected true or false");
    }
    return it->get<bool>();
}

Result<std::vector<FileFilter>> read_filters(const Json& options) {
    std::vector<FileFilter> filters;
    auto it = options.find("filters");
    if (it == options.end() || it->is_null()) {
        return filters;
    }
    const char* kInvalid = "invalid filters: expected [{name, extensions: [text...]}]";
    if (!it->is_array()) {
        return fail(kInvalid);
    }
    for (const Json& item : *it) {
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string() ||
            !item.contains("extensions") || !item["extensions"].is_array()) {
            return fail(kInvalid);
        }
        FileFilter filter{item["name"].get<std::string>(), {}};
        for (const Json& extension : item["extensions"]) {
            if (!extension.is_string()) {
                return fail(kInvalid);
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
    auto message = args.find("message");
    if (message == args.end() || !message->is_string()) {
        return fail("invalid args `message` for command `message`: expected a text");
    }
    request.message = message->get<std::string>();
    auto title = optional_text(args, "title");
    auto kind = optional_text(args, "kind");
    auto buttons = optional_text(args, "buttons");
    if (!title || !kind || !buttons) {
        return fail(!title ? title.error() : !kind ? kind.error() : buttons.error());
    }
    auto yes_label = optional_text(args, "yesLabel");
    auto no_label = optional_text(args, "noLabel");
    auto ok_label = optional_text(args, "okLabel");
    if (!yes_label || !no_label || !ok_label) {
        return fail(!yes_label  ? yes_label.error()
                    : !no_label ? no_label.error()
                                : ok_label.error());
    }
    request.yes_label = std::move(yes_label.value());
    request.no_label = std::move(no_label.value());
    request.ok_label = std::move(ok_label.value());
    request.title = title.value();
    if (kind.value() == "warning") {
        request.kind = MessageKind::Warning;
    } else if (!kind->empty() && kind.value() != "info") {
        return fail("invalid kind: " + kind.value() + " (expected info or warning)");
    }
    if (buttons.value() == "YesNo") {
        request.buttons = MessageButtons::YesNo;
    } else if (!buttons->empty() && buttons.value() != "Ok") {
        return fail("invalid buttons: " + buttons.value() + " (expected Ok or YesNo)");
    }
    return request;
}

Result<FileRequest> read_file_request(const Json& args, bool save) {
    FileRequest request;
    request.save = save;
    static const Json kNoOptions = Json::object();
    auto it = args.find("options");
    const Json& options = it == args.end() || it->is_null() ? kNoOptions : *it;
    if (!options.is_object()) {
        return fail("invalid options: expected an object");
    }
    auto title = optional_text(options, "title");
    auto default_path = optional_text(options, "defaultPath");
    auto multiple = optional_flag(options, "multiple");
    auto directory = optional_flag(options, "directory");
    auto filters = read_filters(options);
    if (!title || !default_path || !multiple || !directory || !filters) {
        return fail(!title          ? title.error()
                    : !default_path ? default_path.error()
                    : !multiple     ? multiple.error()
                    : !directory    ? directory.error()
                                    : filters.error());
    }
    request.title = title.value();
    if (!default_path->empty()) {
        request.default_path = default_path.value();
    }
    request.filters = std::move(filters.value());
    request.multiple = !save && multiple.value();
    request.directory = !save && directory.value();
    return request;
}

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

std::string message_answer(MessageButtons buttons, MessageResponse response) {
    if (buttons == MessageButtons::Ok) {
        return "Ok";
    }
    return response == MessageResponse::Yes ? "Yes" : "No";
}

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
