#pragma once
// One node of a parameter expression.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Tavro3 {
namespace OMCParamSystem {

struct ExpressionNode {
    enum Kind : std::int32_t {
        ADD = 0,        // operands: positions of the first and second operand nodes
        MUL = 1,        // operands: positions of the first and second operand nodes
        MUL_CONST = 2,  // operands: position of the operand node; value: the constant
        CONST = 3,      // no operands; value: the constant
        VARIABLE = 4,   // operands: flat index of one parameter element
        ADD_CONST = 5,  // operands: position of the operand node; value: the constant
    };

    Kind kind = CONST;
    // The constant of MUL_CONST, CONST and ADD_CONST. For ADD, MUL and
    // VARIABLE, 0.0 where an expression stores its nodes (it keeps their
    // values in a cache of its own) and the cached last value in the copies
    // that ParamExpression::nodes() returns.
    double value = 0.0;
    std::vector<std::size_t> operands;
};

}  // namespace OMCParamSystem
}  // namespace Tavro3
