// The native dialogs plugin "dialog". Each dialog is shown on the main thread, modal to the
// window "main" when it exists, and answered when the user closes it.
//
// `message` {message, title?, kind?: "info"|"warning", buttons?: "Ok"|"YesNo"} answers "Ok", or
// "Yes" / "No" (closing a question without a choice is "No").
// `save` {options?: {title?, defaultPath?, filters?: [{name, extensions}]}} answers a path or null.
// `open` {options?: {title?, defaultPath?, filters?, multiple?, directory?}} answers a path, a list
// of paths when `multiple`, or null when cancelled.
#pragma once

#include "velomar/host/app.hpp"

namespace velomar::host {

Plugin dialog_plugin();

} // namespace velomar::host
