/*
 * Builds and shows GTK message and file-chooser dialogs for requests already validated, parented
 * to the main window when one can be found. Each dialog's responder travels in a heap "pending"
 * object that is given to its "response" handler as data. The handler resolves the responder and
 * destroys the dialog, and the connection's destroy notify frees the pending object. The show
 * functions return as soon as the dialog is presented; nothing waits for the user.
 */
#include "gtk_dialogs.hpp"

#include <gtk/gtk.h>
#include <memory>

namespace velomar::host::dialog {
namespace {

// GText owns GLib-allocated strings and frees them with g_free.
struct GFreeDeleter {
    void operator()(gchar* text) const { g_free(text); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;

// The native window of "main", found among the application's windows: the host shows one window.
GtkWindow* main_window(const AppHandle& app) {
    // If the app knows no window "main", there is no parent. Otherwise the first native window
    // whose widget name is "main" wins, falling back to the first GtkApplicationWindow.
    if (!app.get_window("main")) {
        return nullptr;
    }
    GApplication* application = g_application_get_default();
    if (application == nullptr || !GTK_IS_APPLICATION(application)) {
        return nullptr;
    }
    GtkWindow* fallback = nullptr;
    for (GList* item = gtk_application_get_windows(GTK_APPLICATION(application)); item != nullptr;
         item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(window)), "main") == 0) {
            return window;
        }
        if (fallback == nullptr && GTK_IS_APPLICATION_WINDOW(window)) {
            fallback = window;
        }
    }
    return fallback;
}

// What a shown dialog keeps until it is destroyed; dropping it unanswered rejects the call.
struct MessagePending {
    MessageButtons buttons;
    Responder responder;
};
// Keeps a copy of the whole request, because file_answer needs its multiple flag.
struct FilePending {
    FileRequest request;
    Responder responder;
};

// GClosureNotify for the "response" connection; it runs when the connection is dropped, which
// frees the pending object.
template <class T> void delete_pending(gpointer data, GClosure*) {
    delete static_cast<T*>(data);
}

// Any other code, such as the one from closing the window or pressing Escape, counts as Dismissed.
MessageResponse message_response(gint response) {
    switch (response) {
    case GTK_RESPONSE_OK:
        return MessageResponse::Ok;
    case GTK_RESPONSE_YES:
        return MessageResponse::Yes;
    case GTK_RESPONSE_NO:
        return MessageResponse::No;
    default:
        return MessageResponse::Dismissed;
    }
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    auto& pending = *static_cast<MessagePending*>(data);
    // The responder is resolved before the destroy, because destroying the dialog can drop the
    // connection and free pending; pending must not be touched afterwards.
    pending.responder.resolve(message_answer(pending.buttons, message_response(response)));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Each returned filename is newly allocated; GText frees it after it is copied, and the list
// itself is freed last.
std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = files; item != nullptr; item = item->next) {
        GText path(static_cast<gchar*>(item->data));
        if (path) {
            paths.emplace_back(path.get());
        }
    }
    g_slist_free(files);
    return paths;
}

void on_file_response(GtkDialog* dialog, gint response, gpointer data) {
    auto& pending = *static_cast<FilePending*>(data);
    std::vector<std::string> paths;
    // Any other response, such as Cancel or closing the window, leaves the list empty, so the
    // answer is null.
    if (response == GTK_RESPONSE_ACCEPT) {
        paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
    }
    pending.responder.resolve(file_answer(pending.request, paths));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The dialog is modal only when it has a parent; without one it opens as a free-standing window.
void present(GtkWidget* dialog, GtkWindow* parent) {
    if (parent != nullptr) {
        gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    }
    gtk_window_present(GTK_WINDOW(dialog));
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& filter : filters) {
        GtkFileFilter* native = gtk_file_filter_new();
        gtk_file_filter_set_name(native, filter.name.c_str());
        for (const auto& extension : filter.extensions) {
            // Each extension becomes a glob: "png" gives "*.png".
            gtk_file_filter_add_pattern(native, ("*." + extension).c_str());
        }
        gtk_file_chooser_add_filter(chooser, native); // takes the floating reference
    }
}

void set_default_path(GtkFileChooser* chooser, const FileRequest& request) {
    if (!request.default_path) {
        return;
    }
    const std::string& path = *request.default_path;
    // An existing directory opens the chooser in that folder. For save, the folder is set only for
    // an absolute path and the name always: "/tmp/report.txt" opens /tmp with report.txt filled
    // in, while "report.txt" keeps the current folder. For open, the file is selected in its
    // folder.
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    if (request.save) {
        GText folder(g_path_get_dirname(path.c_str()));
        GText name(g_path_get_basename(path.c_str()));
        if (g_path_is_absolute(path.c_str())) {
            gtk_file_chooser_set_current_folder(chooser, folder.get());
        }
        gtk_file_chooser_set_current_name(chooser, name.get());
        return;
    }
    gtk_file_chooser_set_filename(chooser, path.c_str());
}

} // namespace

void show_message(const AppHandle& app, const MessageRequest& request, Responder responder) {
    GtkWindow* parent = main_window(app);
    const GtkMessageType type =
        request.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    const bool yes_no = request.buttons == MessageButtons::YesNo;
    // The page's own labels are used only when every label its buttons need is given; a YesNo
    // request with only yesLabel keeps both of the toolkit's buttons.
    const bool own_labels = yes_no ? !request.yes_label.empty() && !request.no_label.empty()
                                   : !request.ok_label.empty();
    // GTK_BUTTONS_NONE because the custom buttons are added just below.
    const GtkButtonsType buttons = own_labels ? GTK_BUTTONS_NONE
                                   : yes_no   ? GTK_BUTTONS_YES_NO
                                              : GTK_BUTTONS_OK;
    // The message goes through "%s", so any percent signs in it are shown as text instead of being
    // read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                               buttons, "%s", request.message.c_str());
    if (own_labels && yes_no) {
        // The toolkit's own order: No, then Yes.
        gtk_dialog_add_button(GTK_DIALOG(dialog), mnemonic_label(request.no_label).c_str(),
                              GTK_RESPONSE_NO);
        gtk_dialog_add_button(GTK_DIALOG(dialog), mnemonic_label(request.yes_label).c_str(),
                              GTK_RESPONSE_YES);
    } else if (own_labels) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), mnemonic_label(request.ok_label).c_str(),
                              GTK_RESPONSE_OK);
    }
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    // Only Ok dialogs get a default, so Enter answers them; a YesNo dialog has no default and
    // makes the user choose.
    if (request.buttons == MessageButtons::Ok) {
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    }
    // Only the buttons and the responder are kept, because message_answer needs nothing else from
    // the request.
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response),
                          new MessagePending{request.buttons, std::move(responder)},
                          delete_pending<MessagePending>, GConnectFlags{});
    present(dialog, parent);
}

void show_file_chooser(const AppHandle& app, const FileRequest& request, Responder responder) {
    GtkWindow* parent = main_window(app);
    const GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        request.title.empty() ? nullptr : request.title.c_str(), parent, action, "_Cancel",
        GTK_RESPONSE_CANCEL, request.save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    // Overwrite confirmation applies only when saving; open and folder choosers have nothing to
    // overwrite.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, request.save);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
    // Enter accepts the chooser just as the Save or Open button does.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    add_filters(chooser, request.filters);
    set_default_path(chooser, request);
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_file_response),
                          new FilePending{request, std::move(responder)},
                          delete_pending<FilePending>, GConnectFlags{});
    present(dialog, parent);
}

} // namespace velomar::host::dialog
