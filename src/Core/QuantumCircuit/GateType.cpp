/*
 * Maps each gate kind to its name and back. One static list of kind-name pairs feeds both lazily
 * built maps, so the two directions stay in step. The name-to-kind map also accepts "RPhi" for
 * RPHI. A lookup of an unknown kind or name throws std::out_of_range. Both maps are also built at
 * load by a namespace-scope initializer.
 */
#include "Core/QuantumCircuit/GateType.h"

#include <stdexcept>
#include <utility>
#include <vector>

namespace Tavro3 {
namespace {

// A function-local static, built on its first call and then read by both map builders, so each
// pair appears in both directions.
const std::vector<std::pair<GateType, const char*>>& gate_name_pairs() {
    using namespace GateKinds;
    static const std::vector<std::pair<GateType, const char*>> pairs = {
        {GATE_NOP, "GATE_NOP"}, {GATE_UNDEFINED, "GATE_UNDEFINED"},
        {P0, "P0"},             {P1, "P1"},
        {I, "I"},               {X, "X"},
        {Y, "Y"},               {Z, "Z"},
        {X1, "X1"},             {Y1, "Y1"},
        {Z1, "Z1"},             {H, "H"},
        {T, "T"},               {S, "S"},
        {P, "P"},               {RX, "RX"},
        {RY, "RY"},             {RZ, "RZ"},
        {RPHI, "RPHI"},         {U1, "U1"},
        {U2, "U2"},             {U3, "U3"},
        {U4, "U4"},             {P00, "P00"},
        {P11, "P11"},           {CNOT, "CNOT"},
        {CZ, "CZ"},             {CU, "CU"},
        {CP, "CP"},             {MS, "MS"},
        {RYY, "RYY"},           {RXX, "RXX"},
        {RZZ, "RZZ"},           {RZX, "RZX"},
        {ISWAP, "ISWAP"},       {SQISWAP, "SQISWAP"},
        {SWAP, "SWAP"},         {ORACLE, "ORACLE"},
        {TOFFOLI, "TOFFOLI"},   {BARRIER, "BARRIER"},
        {Measure, "Measure"},   {ECHO, "ECHO"},
        {IDLE, "IDLE"},
    };
    return pairs;
}

}  // namespace

const std::map<GateType, std::string>& gate_type_to_name() {
    static const std::map<GateType, std::string> table = [] {
        std::map<GateType, std::string> t;
        for (const auto& [type, name] : gate_name_pairs()) t.emplace(type, name);
        return t;
    }();
    return table;
}

const std::map<std::string, GateType>& gate_name_to_type() {
    static const std::map<std::string, GateType> table = [] {
        std::map<std::string, GateType> t;
        for (const auto& [type, name] : gate_name_pairs()) t.emplace(name, type);
        // This gives RPHI a second name, while gate_type_to_name still returns "RPHI", so a
        // name-to-kind-to-name round trip turns "RPhi" into "RPHI".
        t.emplace("RPhi", GateType::RPHI);
        return t;
    }();
    return table;
}

std::string gate_name_of(GateType type) {
    const auto& table = gate_type_to_name();
    auto it = table.find(type);
    // find is used, so the lookup never inserts. An unknown kind, such as a number missing from
    // the list, throws instead.
    if (it == table.end()) throw std::out_of_range("invalid map<K, T> key");
    return it->second;
}

namespace {

// Built as the library loads (ProcessLocks.h): a child forked while another
// thread built them on first use would wait for ever for the building to end.
[[maybe_unused]] const bool g_tables_built =
    (gate_type_to_name(), gate_name_to_type(), true);

}  // namespace

GateType gate_type_of(const std::string& name) {
    const auto& table = gate_name_to_type();
    auto it = table.find(name);
    // Names match exactly and case-sensitively: "RX" is found, while "rx" throws.
    if (it == table.end()) throw std::out_of_range("invalid map<K, T> key");
    return it->second;
}

}  // namespace Tavro3
