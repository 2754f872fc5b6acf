#include "velomar/host/curl_setup.hpp"

#include <curl/curl.h>

namespace velomar::host {

Result<void> set_up_curl(AppHandle) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return fail("could not initialise the HTTP client");
    }
    return {};
}

} // namespace velomar::host
