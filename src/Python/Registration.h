#pragma once
// Registration of the Python classes of pytavro3.ormel. The module body calls
// these in order; each registers one class completely, with its methods in
// their fixed order.
#include <pybind11/pybind11.h>

namespace Tavro3 {
namespace PyOrmel {

void register_parameter(pybind11::module_& m);
void register_res_gradients(pybind11::module_& m);
void register_res_n_gradients(pybind11::module_& m);
// Registers DiffMethod and exports its member ADJOINT_DIFF into the module.
void register_diff_method(pybind11::module_& m);
void register_res_gradients_and_expectation(pybind11::module_& m);
void register_res_n_res_gradients_and_expectation(pybind11::module_& m);
void register_ormel(pybind11::module_& m);
void register_omc_result(pybind11::module_& m);
void register_param_expression(pybind11::module_& m);

}  // namespace PyOrmel
}  // namespace Tavro3
