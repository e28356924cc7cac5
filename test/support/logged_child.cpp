/*
 * Starts a child process without waiting for it, using posix_spawnp with file actions. The actions
 * can point standard input at /dev/null and send standard output and errors into one log file. The
 * child gets either the given "NAME=value" list or this process's environment.
 */
#include "test/support/logged_child.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.h"

extern char** environ;

namespace quillo::test {

std::expected<pid_t, int> start_logged(std::span<const std::string> argv, const LoggedChild& how) {
    if (argv.empty()) {
        return std::unexpected(EINVAL);
    }
    std::vector<char*> args = platform::exec_vector(argv);
    std::vector<char*> env;
    if (how.environment) {
        env = platform::exec_vector(*how.environment);
    }
    // The actions run in the child in the order they are added. Stdout is opened on the log before
    // the dup2 at 34, so errors go to the same open file and share its offset.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (how.no_input) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (!how.log.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, how.log.c_str(),
                                         O_WRONLY | O_CREAT | (how.append ? O_APPEND : O_TRUNC),
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    pid_t pid = -1;
    // The first word is looked up in PATH by posix_spawnp. The process's own environ is passed
    // unless an environment list was given. A failure comes back as posix_spawnp's error number,
    // and pid is not used then.
    const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(),
                                    how.environment ? env.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        return std::unexpected(failed);
    }
    return pid;
}

}  // namespace quillo::test
