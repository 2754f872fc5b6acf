// The GTK side of the dialogs. Main thread only; each call shows its dialog and returns, and the
// responder is answered when the user closes it (or rejected if the dialog is destroyed
// unanswered).
#pragma once

#include "dialog_request.hpp"

namespace velomar::host::dialog {

void show_message(const AppHandle& app, const MessageRequest& request, Responder responder);
void show_file_chooser(const AppHandle& app, const FileRequest& request, Responder responder);

} // namespace velomar::host::dialog
