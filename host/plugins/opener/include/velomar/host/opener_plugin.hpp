// The URL opener plugin "opener": `open_url` {url} hands a URL inside the opener's scope (the
// access list's global scope for "opener", checked on the parsed URL) to the desktop's opener,
// `xdg-open` from PATH; `reveal_item_in_dir` {path} opens the folder that holds an existing file.
// Both answer once the opener has started; it is waited for in the background. Nothing runs
// through a shell.
#pragma once

#include "velomar/host/app.hpp"

namespace velomar::host {

Plugin opener_plugin();

} // namespace velomar::host
