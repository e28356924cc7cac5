#pragma once
// Runs part of a test in a forked child of the test process, for what must not reach the test
// process itself: a resource limit, a mount namespace, a zone of its own. The child's answer
// comes back as text; it may also say that the system does not allow what the test needs, and
// the test is then skipped.
//
// Fork only from a test process with no other threads: the child runs on a copy of the one
// thread that forked.

#include <functional>
#include <string>
#include <string_view>

namespace quillo::test {

struct ChildRun {
    // The child said the system does not allow what it needs; `text` says what.
    bool skipped = false;
    std::string text;
};

// Runs `body` in a child and gives back the text it returned. A child that dies or exits
// otherwise fails the calling test.
ChildRun run_in_child(const std::function<std::string()>& body);

// Ends the child of run_in_child as skipped, with `why`.
[[noreturn]] void skip_child(std::string_view why);

// Puts the calling child into a user and mount namespace of its own, its user and group ids
// kept, with mounts that the rest of the system never sees. False where the system allows no
// such namespace to this process; errno then says why (EINVAL when the process runs another
// thread, as ThreadSanitizer's own).
[[nodiscard]] bool enter_private_mounts();

}  // namespace quillo::test
