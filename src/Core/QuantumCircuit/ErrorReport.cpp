/*
 * Writes an error report as one line on standard error: the source file's base name, line number,
 * function and message, separated by spaces.
 */
#include "Core/QuantumCircuit/ErrorReport.h"

#include <cstring>
#include <iostream>

namespace Tavro3 {

std::string source_base_name(const char* path) {
    if (path == nullptr) return {};
    // Forward slashes are searched first, so backslashes count only in a path with none.
    if (const char* slash = std::strrchr(path, '/')) return slash + 1;
    if (const char* back = std::strrchr(path, '\\')) return back + 1;
    return path;
}

void write_report_line(const char* source_path, int line, const std::string& function,
                       const std::string& message) {
    std::cerr << source_base_name(source_path) << ' ' << line << ' ' << function << ' '
              << message << '\n';
    std::cerr.flush();
}

}  // namespace Tavro3
