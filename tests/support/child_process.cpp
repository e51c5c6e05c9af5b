/*
 * Starts a program with posix_spawnp, gathers its output through one pipe and reports how it
 * ended. To run a test, it builds a command line for this same executable, adds a marker variable
 * to the environment and takes that same path; the marker is what in_child looks for in the new
 * process. Failing to create the pipe or start the program comes back as text in the output, with
 * exit_code still -1.
 */
#include "child_process.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr const char* CHILD_MARK = "KESTROVA_TEST_CHILD=1";

std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

ChildResult run_test_in_child(const std::string& test_name, const std::vector<std::string>& environment,
                              const std::vector<std::string>& wrapper)
{
    // Resolved here, because in a wrapper's process the link would name the wrapper.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = wrapper;
    args.push_back(self);
    args.push_back("--gtest_also_run_disabled_tests");
    args.push_back("--gtest_filter=" + test_name);
    std::vector<std::string> added = environment;
    added.push_back(CHILD_MARK);
    return run_program(args, added);
}

ChildResult run_program(std::vector<std::string> args, const std::vector<std::string>& environment)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // Whole names are compared, so adding "PATH=/x" drops the inherited PATH but keeps
        // PATH_INFO.
        for (const std::string& a : environment) replaced = replaced || name_of(a) == name_of(entry);
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), environment.begin(), environment.end());

    // These pointers lead into args and env, so neither may change before the spawn returns.
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    ChildResult result;
    int pipe_fds[2];
    // The child loses the original pipe ends on exec; the dup2 copies lack the close-on-exec flag
    // and stay open.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        result.output = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end, the read loop below would never see end of file.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        result.output = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
        return result;
    }
    char buffer[4096];
    // Output is drained before waitpid, since a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

bool in_child()
{
    const char* mark = std::getenv("KESTROVA_TEST_CHILD");
    return mark && std::strcmp(mark, "1") == 0;
}
