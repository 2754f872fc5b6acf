// The updater plugin "updater": checks the configured endpoint's manifest, downloads the offered
// archive beside the running bundle and installs it once its minisign signature holds against
// the configured public key (Context::updater).
//
// Commands:
// - `check` {} answers null (no newer version) or {rid, version, currentVersion, notes, date};
//   the rid names the offered update in the later calls and is released by
//   "plugin:resources|close", which also stops a download that runs and removes its downloaded
//   file. A check gives up at its deadline; the application's exit stops checks and downloads.
// - `download` {rid, onEvent} streams the archive into a file beside the bundle and sends the
//   event named `onEvent` to the calling window: {event: "Started", data: {contentLength}}
//   (a number or null), {event: "Progress", data: {chunkLength}} per received block, then
//   {event: "Finished"}; answers null once the archive is in.
// - `install` {rid} verifies the downloaded archive and swaps its bundle in; answers null.
//   Downloads and installs take the update lock beside the bundle: while another job (of this
//   process or another) holds it, they fail.
// - `download_and_install` {rid, onEvent} does both.
#pragma once

#include "velomar/host/app.hpp"

namespace velomar::host {

Plugin updater_plugin();

} // namespace velomar::host
