#pragma once
// Checks on the exact texts of thrown exceptions.
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

// Runs `f` and checks that it throws an exception of kind E (or derived) whose
// what() is exactly `text`.
template <class E = std::exception, class F>
void expect_throw_text(F&& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// The text of the runtime error that `f` throws, or "<no error>".
inline std::string runtime_error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}
