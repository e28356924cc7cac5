#pragma once
// Results of work run on another thread. An exception never crosses a thread: the runtime
// catches it at the thread's entry and hands it over as a TaskFailure instead.

#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace quillo::runtime {

struct TaskFailure {
    std::string message;  // "task failed: <what>" or "task canceled"
    friend bool operator==(const TaskFailure&, const TaskFailure&) = default;
};

template <class T>
using TaskResult = std::expected<T, TaskFailure>;

inline TaskFailure task_canceled() {
    return TaskFailure{"task canceled"};
}

// Runs `f(args...)`, turning an escaping exception into a TaskFailure.
template <class F, class... Args>
auto run_caught(F& f, Args&&... args) -> TaskResult<std::invoke_result_t<F&, Args...>> {
    using R = std::invoke_result_t<F&, Args...>;
    try {
        if constexpr (std::is_void_v<R>) {
            f(std::forward<Args>(args)...);
            return {};
        } else {
            return f(std::forward<Args>(args)...);
        }
    } catch (const std::exception& e) {
        return std::unexpected(TaskFailure{std::string("task failed: ") + e.what()});
    } catch (...) {
        return std::unexpected(TaskFailure{"task failed: unknown exception"});
    }
}

}  // namespace quillo::runtime
