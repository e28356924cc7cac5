#pragma once
// The checks of the browser's road that the end-to-end tests share: a reply read as the
// bridge's record, and a download followed by its status until it has finished.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "bridge/response.h"
#include "desktop/bridge/tests/browser_road.h"
#include "test/support/sandbox.h"

namespace quillo::desktop::bridge::road {

// The reply's record; a missing or unreadable reply fails the test.
inline ::quillo::bridge::Response parsed(const std::optional<std::string>& body) {
    if (!body) {
        ADD_FAILURE() << "no reply";
        return {};
    }
    auto reply = ::quillo::bridge::parse_response(*body);
    EXPECT_TRUE(reply) << *body;
    return reply ? *reply : ::quillo::bridge::Response{};
}

// Asks for the download's status until it is completed or failed, within `budget`; the last
// status.
inline ::quillo::bridge::Response wait_finished(HostProcess& host, const std::string& id,
                                                std::chrono::milliseconds budget = 60s) {
    ::quillo::bridge::Response status;
    EXPECT_TRUE(test::wait_for(
        [&] {
            status = parsed(host.request(R"({"type":"status","v":1,"id":")" + id + R"("})"));
            return status.state == "completed" || status.state == "failed";
        },
        budget));
    return status;
}

}  // namespace quillo::desktop::bridge::road
