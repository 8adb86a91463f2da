#pragma once
// The one-line error report: "<base name> <line> <function> <message>" on the
// standard error stream, flushed, followed by an exception carrying the message.
#include <stdexcept>
#include <string>

namespace Tavro3 {

// Text after the last '/', else after the last '\\', else the whole path.
std::string source_base_name(const char* path);

// Writes the report line and flushes the error stream; throws nothing.
void write_report_line(const char* source_path, int line, const std::string& function,
                       const std::string& message);

// Writes the report line, then throws E(message).
template <class E = std::runtime_error>
[[noreturn]] void report_error(const char* source_path, int line, const std::string& function,
                               const std::string& message) {
    write_report_line(source_path, line, function, message);
    throw E(message);
}

}  // namespace Tavro3

// Report from the current source file: the line number and function-name string
// are written out at each site because they are part of the system's output.
#define TAVRO3_REPORT(line, function, message) \
    ::Tavro3::report_error(__FILE__, (line), (function), (message))
#define TAVRO3_REPORT_AS(Exc, line, function, message) \
    ::Tavro3::report_error<Exc>(__FILE__, (line), (function), (message))
