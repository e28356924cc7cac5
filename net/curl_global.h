#pragma once
// libcurl's process-wide state. curl_global_init is not thread-safe, so every entry point of
// this module that touches libcurl calls init_curl() first; it runs the initialisation once.

namespace quillo::net {

void init_curl();

// What the linked libcurl can speak. The HTTP/3-only client exists only when it says yes.
bool curl_supports_http2();
bool curl_supports_http3();

}  // namespace quillo::net
