#include "net/curl_global.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

namespace quillo::net {

void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            // Nothing in this program can work without it; there is no caller to tell.
            std::abort();
        }
    });
}

namespace {

bool has_feature(int feature) {
    init_curl();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && (info->features & feature) != 0;
}

}  // namespace

bool curl_supports_http2() {
    return has_feature(CURL_VERSION_HTTP2);
}
bool curl_supports_http3() {
    return has_feature(CURL_VERSION_HTTP3);
}

}  // namespace quillo::net
