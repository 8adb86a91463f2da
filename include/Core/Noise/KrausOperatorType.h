#pragma once
// Kinds of Kraus operator families and their names.
#include <map>
#include <string>

namespace Tavro3 {

enum KrausOperatorType : int {
    BITFLIP_KRAUS_OPERATOR = 0,
    BIT_PHASE_FLIP_OPRATOR = 1,
    DAMPING_KRAUS_OPERATOR = 2,
    DECOHERENCE_KRAUS_OPERATOR = 3,
    DEPHASING_KRAUS_OPERATOR = 4,
    DEPOLARIZING_KRAUS_OPERATOR = 5,
    PHASE_DAMPING_OPRATOR = 6,
};

// Each source file that includes this header holds its own copy of the table.
static const std::map<KrausOperatorType, std::string> kraus_operator_type_names = {
    {BITFLIP_KRAUS_OPERATOR, "BITFLIP_KRAUS_OPERATOR"},
    {BIT_PHASE_FLIP_OPRATOR, "BIT_PHASE_FLIP_OPRATOR"},
    {DAMPING_KRAUS_OPERATOR, "DAMPING_KRAUS_OPERATOR"},
    {DECOHERENCE_KRAUS_OPERATOR, "DECOHERENCE_KRAUS_OPERATOR"},
    {DEPHASING_KRAUS_OPERATOR, "DEPHASING_KRAUS_OPERATOR"},
    {DEPOLARIZING_KRAUS_OPERATOR, "DEPOLARIZING_KRAUS_OPERATOR"},
    {PHASE_DAMPING_OPRATOR, "PHASE_DAMPING_OPRATOR"},
};

}  // namespace Tavro3
