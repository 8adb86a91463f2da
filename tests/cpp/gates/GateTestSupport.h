#pragma once
// Helpers shared by the gate tests: capture of the one-line error report.
#include <exception>
#include <string>

#include <gtest/gtest.h>

namespace gate_tests {

struct Failure {
    std::string stderr_text;  // everything written to stderr during the call
    std::string what;         // the exception's text ("" when none of kind E was thrown)
    bool thrown = false;
};

// Runs `f`, expecting it to throw exactly an exception of kind E (or derived).
template <class E, class F>
Failure capture_failure(F&& f) {
    Failure result;
    testing::internal::CaptureStderr();
    try {
        f();
    } catch (const E& e) {
        result.thrown = true;
        result.what = e.what();
    } catch (const std::exception& e) {
        result.what = std::string("unexpected exception kind: ") + e.what();
    }
    result.stderr_text = testing::internal::GetCapturedStderr();
    return result;
}

}  // namespace gate_tests
