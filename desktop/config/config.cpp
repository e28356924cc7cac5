/*
 * Exposes the compiled-in policy text, and builds the served header value by appending a
 * script-src of 'self' and the page script's hash source.
 */
#include "desktop/config/config.h"

#include "desktop/config/page_files.h"

namespace quillo::desktop::config {

namespace {
#include "desktop/config/content_security_policy.inc"
}  // namespace

std::string_view content_security_policy() { return policy_text; }

std::string served_content_security_policy() {
    std::string policy(policy_text);
    policy += "; script-src 'self' ";
    policy += script_hash_source();
    return policy;
}

}  // namespace quillo::desktop::config
