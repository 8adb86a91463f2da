#pragma once
// The decompositions of whole unitaries write their error reports under one
// source name, whichever file holds the reporting step.
namespace Tavro3::decomposition_report {

inline constexpr const char kSource[] = "src/Transpiler/Decomposition.cpp";

}  // namespace Tavro3::decomposition_report
