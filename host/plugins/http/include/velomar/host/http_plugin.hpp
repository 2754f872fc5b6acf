// The HTTP client plugin "http": the page's requests leave through it, and only to the URLs of the
// scope of the access-list entry that allowed the call, checked on parsed components before any
// connection and again for every redirect target.
//
// Commands: `fetch` {clientConfig: {method, url, headers: [[name, value]...], data: bytes|null}}
// starts a request and answers its resource id; `fetch_send` {rid} answers {status, statusText,
// url, headers, rid} once the answer is in (any status; a failed transfer rejects);
// `fetch_read_body` {rid} answers the body bytes and releases the request; `fetch_cancel` {rid}
// stops a request; `fetch_cancel_body` {rid} drops an unread body. Closing the resource through
// "plugin:resources|close" cancels the request too.
#pragma once

#include "velomar/host/app.hpp"

namespace velomar::host {

Plugin http_plugin();

} // namespace velomar::host
