/*
 * Checks how reported errors are worded. source_base_name keeps what follows the last forward
 * slash, or, when there is none, the last backslash; report_error writes one line to stderr (base
 * name, line number, function, message, blank-separated) and then throws with the message alone.
 * capture_failure's result gives whether the named exception type was thrown, its what() text and
 * the captured stderr text.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/ErrorReport.h"
#include "gates/GateTestSupport.h"

namespace {

using gate_tests::capture_failure;

TEST(ErrorReport, SourceBaseNameRules) {
    struct Case {
        const char* path;
        const char* base;
    } cases[] = {
        {"QGate.cpp", "QGate.cpp"},
        {"src/Core/QuantumCircuit/QuantumGate/QGate.cpp", "QGate.cpp"},
        {"/abs/path/", ""},
        {"C:\\work\\src\\QGate.cpp", "QGate.cpp"},
        {"C:\\work\\src/sub/QGate.cpp", "QGate.cpp"},
        {"a/b\\c.cpp", "b\\c.cpp"},  // a forward slash wins over later backslashes
        {"dir\\", ""},
        {"", ""},
    };
    // Traced: "a/b\\c.cpp" has a forward slash, so the backslash after it is kept in the base
    // name; a path ending in a separator, or an empty path, gives "".
    for (const auto& c : cases) EXPECT_EQ(Tavro3::source_base_name(c.path), c.base) << c.path;
}

TEST(ErrorReport, LineThenRuntimeErrorWithMessageAlone) {
    auto f = capture_failure<std::runtime_error>([] {
        Tavro3::report_error("x/y/Some.cpp", 12, "Tavro3::Some::where", "it broke.");
    });
    ASSERT_TRUE(f.thrown);
    EXPECT_EQ(f.what, "it broke.");
    EXPECT_EQ(f.stderr_text, "Some.cpp 12 Tavro3::Some::where it broke.\n");
}

// The line keeps its layout when the base name is empty, so it starts with the blank before the
// line number.
TEST(ErrorReport, EmptyBaseNameStartsWithTheBlank) {
    auto f = capture_failure<std::runtime_error>(
        [] { Tavro3::report_error("dir/", 7, "Tavro3::f", "m"); });
    EXPECT_EQ(f.stderr_text, " 7 Tavro3::f m\n");
}

// The macro takes the exception type and fills in the source path itself, so the line names this
// test file with the line number given.
TEST(ErrorReport, OtherExceptionKindSameLine) {
    auto f = capture_failure<std::invalid_argument>([] {
        TAVRO3_REPORT_AS(std::invalid_argument, 475, "Tavro3::Oracle", "dup");
    });
    ASSERT_TRUE(f.thrown);
    EXPECT_EQ(f.what, "dup");
    EXPECT_EQ(f.stderr_text, "ErrorReportTest.cpp 475 Tavro3::Oracle dup\n");
}

}  // namespace
