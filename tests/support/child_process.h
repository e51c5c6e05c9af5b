// Running one disabled test of this same test program in a child process: for checks that
// change process-wide state (resource limits, signal handling), need a fresh process to
// measure (peak memory, sanitizer options), or run under a tracer; and running another program
// so. Linux only.
#pragma once

#include <string>
#include <vector>

struct ChildResult {
    int exit_code = -1;  // -1 when the child did not exit normally
    int signal = 0;      // the signal that ended it, if one did
    std::string output;  // its standard output and standard error, interleaved
};

// Runs `test_name` (e.g. "Suite.DISABLED_Child") alone in a new instance of this program.
// `environment` entries ("NAME=value") are added, or replace the inherited ones of that name;
// `wrapper` (e.g. a tracer and its options) is put in front of the command line.
ChildResult run_test_in_child(const std::string& test_name, const std::vector<std::string>& environment = {},
                              const std::vector<std::string>& wrapper = {});

// Runs the program `args` names (looked for on PATH) with these arguments, its environment
// this process's with `environment` added as above, and waits for it.
ChildResult run_program(std::vector<std::string> args, const std::vector<std::string>& environment = {});

// True in a child started by run_test_in_child; the disabled tests skip otherwise, so that
// --gtest_also_run_disabled_tests on its own changes nothing.
bool in_child();
