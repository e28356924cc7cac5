/*
 * Checks the page gate by crossing every window label, page address and operation name in the
 * tables below, so each verdict is tested in every combination. A call is expected to be refused
 * whenever the label is not granted or the page is not ours. Only when both pass does the
 * operation's own verdict apply, and for frame operations the matching FrameOp as well. The other
 * two tests hold is_app_uri to the same origin table, check that app_uri builds addresses it
 * accepts, and pin the refusal text.
 */
#include "desktop/gui/page_gate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillo::desktop::gui {
namespace {

using Verdict = GateDecision::Verdict;

// A window label and whether the gate should grant it; the table shows matching is exact and
// case-sensitive, with "main" and any label starting "toast-" (even "toast-" alone) accepted.
struct LabelCase {
    std::string label;
    bool granted;
};
const LabelCase label_cases[] = {
    {"main", true},         {"toast-0", true},   {"toast-17", true},  {"toast-", true},
    {"Main", false},        {"main ", false},    {"maintenance", false},
    {"toast", false},       {"Toast-1", false},  {"xtoast-1", false}, {"", false},
    {"settings", false},
};

struct OriginCase {
    std::string uri;
    bool ours;
};
const OriginCase origin_cases[] = {
    {"app://localhost/index.html", true},
    {"app://localhost/index.html#toast=5f0c2a64-0000-4000-8000-000000000000", true},
    {"app://localhost/", true},
    {"app://localhost", false},  // WebKit always writes the path's slash
    {"app://localhost.example.com/index.html", false},
    {"app://localhost:8080/index.html", false},
    {"app://user@localhost/index.html", false},
    {"app://127.0.0.1/index.html", false},
    {"APP://LOCALHOST/index.html", false},
    {"http://localhost/index.html", false},
    {"https://example.com/app://localhost/", false},
    {"file:///usr/share/index.html", false},
    {"about:blank", false},
    {"", false},
};

// What an operation gets in a granted window on our page.
struct OperationCase {
    std::string name;
    Verdict verdict;
    // Set only for frame verdicts; the test compares decision.op against it just when present, so
    // other verdicts leave decision.op unchecked.
    std::optional<FrameOp> op;
};
// Names without the "frame:" prefix all dispatch, even empty or unknown ones; with the prefix only
// five exact names map to a FrameOp, and near misses (bare prefix, trailing space, capital, extra
// letter) are refused.
const OperationCase operation_cases[] = {
    {"list_downloads", Verdict::dispatch, std::nullopt},
    {"get_details", Verdict::dispatch, std::nullopt},
    // Unknown names are the dispatch's to answer ("not found"), not the gate's.
    {"no_such_command", Verdict::dispatch, std::nullopt},
    {"framewindow.close", Verdict::dispatch, std::nullopt},
    {"", Verdict::dispatch, std::nullopt},
    {"frame:window.set_theme", Verdict::frame, FrameOp::set_theme},
    {"frame:window.close", Verdict::frame, FrameOp::close_window},
    {"frame:dialog.pick_folder", Verdict::frame, FrameOp::pick_folder},
    {"frame:event.listen", Verdict::frame, FrameOp::listen},
    {"frame:event.unlisten", Verdict::frame, FrameOp::unlisten},
    // The framework's other operations: window changes, other dialogs, emitting events.
    {"frame:window.hide", Verdict::refuse, std::nullopt},
    {"frame:window.set_size", Verdict::refuse, std::nullopt},
    {"frame:window.show", Verdict::refuse, std::nullopt},
    {"frame:dialog.save", Verdict::refuse, std::nullopt},
    {"frame:dialog.message", Verdict::refuse, std::nullopt},
    {"frame:event.emit", Verdict::refuse, std::nullopt},
    {"frame:webview.create", Verdict::refuse, std::nullopt},
    {"frame:", Verdict::refuse, std::nullopt},
    {"frame:window.close ", Verdict::refuse, std::nullopt},
    {"frame:Window.close", Verdict::refuse, std::nullopt},
    {"frame:window.closed", Verdict::refuse, std::nullopt},
};

// Runs 12 labels × 14 origins × 21 operations = 3528 decisions.
TEST(PageGate, EveryLabelOriginAndOperation) {
    for (const auto& label : label_cases) {
        for (const auto& origin : origin_cases) {
            for (const auto& operation : operation_cases) {
                // Names the failing combination in the output, since the triple loop would
                // otherwise report only this line.
                SCOPED_TRACE("label '" + label.label + "', page '" + origin.uri +
                             "', operation '" + operation.name + "'");
                const GateDecision decision =
                    decide_page_call(label.label, origin.uri, operation.name);
                // Either check failing is enough to refuse, whatever the operation; only 4 labels
                // × 3 origins reach the per-operation verdict below.
                if (!label.granted || !origin.ours) {
                    EXPECT_EQ(decision.verdict, Verdict::refuse);
                    continue;
                }
                EXPECT_EQ(decision.verdict, operation.verdict);
                if (operation.op) {
                    EXPECT_EQ(decision.op, *operation.op);
                }
            }
        }
    }
}

TEST(PageGate, NavigationStaysOnOurOrigin) {
    for (const auto& origin : origin_cases) {
        // is_app_uri must agree with the origin table case by case, the same table the gate is
        // held to above.
        EXPECT_EQ(is_app_uri(origin.uri), origin.ours) << origin.uri;
    }
    EXPECT_EQ(app_uri("index.html#toast=abc"), "app://localhost/index.html#toast=abc");
    EXPECT_TRUE(is_app_uri(app_uri("index.html")));
}

TEST(PageGate, RefusalNamesTheOperationAsSent) {
    EXPECT_EQ(not_allowed_text("frame:window.hide"), "Command frame:window.hide not allowed by ACL");
    // The name is quoted verbatim, trailing space included, which is why the expected text has two
    // spaces.
    EXPECT_EQ(not_allowed_text("list_downloads "), "Command list_downloads  not allowed by ACL");
}

}  // namespace
}  // namespace quillo::desktop::gui
