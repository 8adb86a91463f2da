/*
 * Checks the gate-kind tables against a literal list of numbers and names, in both directions. The
 * name table must hold exactly those 43 kinds. The reverse table holds 44 keys, the extra one
 * being the "RPhi" alias. Name lookup is case-sensitive. Unknown names, and numbers outside the
 * list, throw std::out_of_range with a fixed text.
 */
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/GateType.h"

namespace {

using Tavro3::GateType;

// Every kind with its number and name, written out independently of the tables.
const std::vector<std::pair<int, std::string>> kAllKinds = {
    {0, "GATE_NOP"}, {1, "GATE_UNDEFINED"}, {2, "P0"}, {3, "P1"}, {4, "I"}, {5, "X"},
    {6, "Y"}, {7, "Z"}, {8, "X1"}, {9, "Y1"}, {10, "Z1"}, {11, "H"}, {12, "T"}, {13, "S"},
    {15, "P"}, {16, "RX"}, {17, "RY"}, {18, "RZ"}, {19, "RPHI"}, {20, "U1"}, {21, "U2"},
    {22, "U3"}, {23, "U4"}, {24, "P00"}, {25, "P11"}, {26, "CNOT"}, {27, "CZ"}, {28, "CU"},
    {29, "CP"}, {30, "MS"}, {31, "RYY"}, {32, "RXX"}, {33, "RZZ"}, {34, "RZX"},
    {35, "ISWAP"}, {36, "SQISWAP"}, {37, "SWAP"}, {38, "ORACLE"}, {39, "TOFFOLI"},
    {55, "BARRIER"}, {56, "Measure"}, {57, "ECHO"}, {58, "IDLE"},
};

// A call that returns is recorded as a failure. An exception other than out_of_range propagates,
// and gtest reports it as a failed test.
template <class F>
void expect_invalid_key(F&& f) {
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
}

TEST(GateTypeTables, EveryKindHasItsNameBothWays) {
    // 43 equals the size of kAllKinds. The reverse table's extra key is the alias checked below.
    ASSERT_EQ(Tavro3::gate_type_to_name().size(), 43u);
    ASSERT_EQ(Tavro3::gate_name_to_type().size(), 44u);
    for (const auto& [number, name] : kAllKinds) {
        const auto type = static_cast<GateType>(number);
        EXPECT_EQ(Tavro3::gate_type_to_name().at(type), name);
        EXPECT_EQ(Tavro3::gate_name_of(type), name);
        EXPECT_EQ(static_cast<int>(Tavro3::gate_type_of(name)), number) << name;
    }
}

TEST(GateTypeTables, AliasAndCaseSensitivity) {
    EXPECT_EQ(Tavro3::gate_type_of("RPhi"), GateType::RPHI);
    EXPECT_EQ(Tavro3::gate_type_of("RPHI"), GateType::RPHI);
    EXPECT_EQ(Tavro3::gate_name_of(GateType::RPHI), "RPHI");
    EXPECT_EQ(Tavro3::gate_type_of("Measure"), GateType::Measure);
    expect_invalid_key([] { Tavro3::gate_type_of("MEASURE"); });
    expect_invalid_key([] { Tavro3::gate_type_of("cnot"); });
    expect_invalid_key([] { Tavro3::gate_type_of("rphi"); });
    expect_invalid_key([] { Tavro3::gate_type_of(""); });
}

// 14 and 40–54 are gaps in the numbering, and -1, 59 and 1000 fall outside it. count confirms the
// table holds none of them.
TEST(GateTypeTables, NumbersWithoutKindFailWithExactText) {
    for (int number : {14, 40, 47, 54, 59, -1, 1000}) {
        SCOPED_TRACE(number);
        expect_invalid_key([&] { Tavro3::gate_name_of(static_cast<GateType>(number)); });
        EXPECT_EQ(Tavro3::gate_type_to_name().count(static_cast<GateType>(number)), 0u);
    }
}

}  // namespace
