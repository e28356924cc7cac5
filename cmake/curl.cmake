# libcurl with HTTP/3, built by scripts/setup.d/10-curl into the cache folder. That folder is
# searched first even when scripts/env.sh was not sourced, so a build never silently picks up
# Debian's libcurl (which has no HTTP/3). The library is static: no rpath, no clash with a
# system libcurl loaded by something else.
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(QUILLO_CACHE_ROOT "$ENV{XDG_CACHE_HOME}/brastow-downloader")
else()
  set(QUILLO_CACHE_ROOT "$ENV{HOME}/.cache/brastow-downloader")
endif()
# The recipe number matches scripts/setup.d/10-curl.
set(QUILLO_CURL_PREFIX "${QUILLO_CACHE_ROOT}/curl-8.14.1-h3-r4")
if(EXISTS "${QUILLO_CURL_PREFIX}/lib/pkgconfig/libcurl.pc")
  set(ENV{PKG_CONFIG_PATH} "${QUILLO_CURL_PREFIX}/lib/pkgconfig:$ENV{PKG_CONFIG_PATH}")
else()
  message(FATAL_ERROR "libcurl with HTTP/3 is missing: run scripts/setup first")
endif()
# The result variables are named after the recipe: pkg-config results are cached, and a build
# folder configured for an older recipe must look again.
pkg_check_modules(QUILLO_CURL_R4 REQUIRED IMPORTED_TARGET libcurl=8.14.1)
add_library(quillo_curl INTERFACE)
target_link_libraries(quillo_curl INTERFACE PkgConfig::QUILLO_CURL_R4)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
