#include "net/curl_global.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace quillo::net {
namespace {

// The build must link the libcurl that setup built, not Debian's, which lacks HTTP/3, and the
// QUIC library built with it, not Debian 12's older one.
TEST(CurlBuild, SpeaksHttp2AndHttp3OverGnutls) {
    EXPECT_TRUE(curl_supports_http2());
    EXPECT_TRUE(curl_supports_http3());
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->version, "8.14.1");
    EXPECT_NE(std::string(info->ssl_version).find("GnuTLS"), std::string::npos);
    ASSERT_NE(info->quic_version, nullptr);
    EXPECT_STREQ(info->quic_version, "ngtcp2/1.11.0 nghttp3/1.8.0");
}

}  // namespace
}  // namespace quillo::net
