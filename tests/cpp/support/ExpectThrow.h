#pragma once
// Runs `f` and checks that it throws an exception of kind E (or derived) whose
// what() is exactly `text`.
#include <exception>
#include <string>

#include <gtest/gtest.h>

template <class E = std::exception, class F>
void expect_throw_text(F&& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}
