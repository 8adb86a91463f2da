// Python class ParamExpression: a symbolic expression over parameter elements.
#include <pybind11/pybind11.h>

#include "Concurrency.h"
#include "Registration.h"
#include "Variational/ParamExpression.h"

namespace py = pybind11;

namespace Tavro3 {
namespace PyOrmel {

namespace {

constexpr const char* kInitEmpty = R"(
Construct an empty parameter expression.
)";

constexpr const char* kInitCopy = R"(
Construct a parameter expression by copying another expression.

Parameters
----------
param_expression : ParamExpression
    The expression to copy.
)";

constexpr const char* kCalculateExpressionVal = R"(
Calculate the value of the expression.

Call this before ``get_expression_val`` to update the computed value.
)";

constexpr const char* kGetExpressionVal = R"(
Get the computed value of the expression.

Call ``calculate_expression_val`` first.

Returns
-------
float
    The value computed by the last ``calculate_expression_val``.
)";

constexpr const char* kCalculateGradientVal = R"(
Calculate the gradient value of the expression on its placeholders.

Parameters
----------
dg_div_df : float
    The derivative of the objective with respect to the value of the expression.
)";

}  // namespace

void register_param_expression(py::module_& m) {
    using OMCParamSystem::ParamExpression;
    py::class_<ParamExpression> cls(m, "ParamExpression");
    cls.def(py::init<>(), kInitEmpty);
    cls.def(py::init<const ParamExpression&>(), py::arg("param_expression"), kInitCopy);
    // Evaluation reads the values bound to the parameter and back-propagation
    // writes its gradient slots: both hold the parameter's request lock, which
    // an Ormel request over the same parameter holds while it runs.
    cls.def(
        "calculate_expression_val",
        [](ParamExpression& self) {
            const auto parameter = self.parameter();
            if (!parameter) return self.calculate_expression_val();
            ObjectLock lock(parameter->request_mutex());
            self.calculate_expression_val();
        },
        kCalculateExpressionVal);
    cls.def(
        "get_expression_val",
        [](const ParamExpression& self) { return self.get_expression_val(); }, kGetExpressionVal);
    cls.def(
        "calculate_gradient_val",
        [](ParamExpression& self, double dg_div_df) {
            const auto parameter = self.parameter();
            if (!parameter) return self.calculate_gradient_val(dg_div_df);
            ObjectLock lock(parameter->request_mutex());
            self.calculate_gradient_val(dg_div_df);
        },
        py::arg("dg_div_df"), kCalculateGradientVal);
    cls.def("__str__", [](const ParamExpression& self) { return self.to_string(); });

    // The operators are plain methods whose one argument has no name: an
    // operand that converts for no overload raises TypeError.
    auto add_expression = [](const ParamExpression& self, const ParamExpression& other) {
        return self + other;
    };
    auto add_constant = [](const ParamExpression& self, double c) { return self + c; };
    auto mul_expression = [](const ParamExpression& self, const ParamExpression& other) {
        return self * other;
    };
    auto mul_constant = [](const ParamExpression& self, double c) { return self * c; };
    cls.def("__add__", add_expression);
    cls.def("__add__", add_constant);
    cls.def("__radd__", add_constant);
    cls.def("__mul__", mul_expression);
    cls.def("__mul__", mul_constant);
    cls.def("__rmul__", mul_constant);
}

}  // namespace PyOrmel
}  // namespace Tavro3
