#pragma once
// Running a check in a child process, so that a crash, or an allocation that
// an address-space cap refuses, fails the one test instead of ending the run
// (or taking the machine's memory).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>

namespace support {

// Whether the build runs under AddressSanitizer, whose shadow memory takes
// terabytes of address space: address-space caps cannot be tested there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// In the child: the failed expectations on stderr, where the parent shows
// them, and exit with 1 after any.
[[noreturn]] inline void exit_with_failures() {
    const ::testing::TestResult& result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result.total_part_count(); ++i)
        if (result.GetTestPartResult(i).failed()) std::fprintf(stderr, "%s\n", result.GetTestPartResult(i).message());
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// The child's part of in_child.
[[noreturn]] inline void run_in_child(const std::function<void()>& check, std::uint64_t cap_bytes) {
    if (cap_bytes != 0) {
        rlimit cap{};
        cap.rlim_cur = cap.rlim_max = rlim_t(cap_bytes);
        if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
    }
    try {
        check();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "exception: " << e.what();
    }
    exit_with_failures();
}

// Runs `check` in a new child process (the test binary started again for
// this test alone), with the address space capped at `cap_bytes` when it is
// not 0; the test fails unless the child ends normally without failures.
// A cap above the hard limit the process started with (a shell's `ulimit
// -v`) cannot be set: the test is skipped there.
inline void in_child(const std::function<void()>& check, std::uint64_t cap_bytes = 0) {
    rlimit hard{};
    if (cap_bytes != 0 && getrlimit(RLIMIT_AS, &hard) == 0 && hard.rlim_max != RLIM_INFINITY &&
        std::uint64_t(hard.rlim_max) < cap_bytes)
        GTEST_SKIP() << "the process's address-space limit is below the test's cap of "
                     << cap_bytes << " bytes";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_in_child(check, cap_bytes), ::testing::ExitedWithCode(0), "");
}

// Forks (the test binary as it is, threads aside); the child runs `check`
// and the test fails unless it ends within a minute without failures, which
// the child reports on its stderr.
inline void in_forked_child(const std::function<void()>& check) {
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(60);  // a hang ends the child, and the test fails
        check();
        exit_with_failures();
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (on its stderr)";
}

}  // namespace support
