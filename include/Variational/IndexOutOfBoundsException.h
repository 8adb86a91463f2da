#pragma once
// Thrown when a multi-index addresses a position past the end of a tensor.
// It carries no message of its own; what() gives "Unknown exception".
#include <exception>

namespace Tavro3 {

class IndexOutOfBoundsException : public std::exception {
public:
    const char* what() const noexcept override;
};

}  // namespace Tavro3
