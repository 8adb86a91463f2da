#pragma once
// Gate kinds and the two tables that join each kind to its name.
#include <cstdint>
#include <map>
#include <string>

namespace Tavro3 {

// The kinds live in their own namespace so that the gate factories of the same
// names (H, CNOT, RX, ...) can sit in Tavro3; name a kind as GateType::H. The
// enumeration stays unscoped so that kinds compare and convert as integers.
namespace GateKinds {

enum GateType : std::int32_t {
    GATE_NOP = 0,
    GATE_UNDEFINED = 1,
    P0 = 2,
    P1 = 3,
    I = 4,
    X = 5,
    Y = 6,
    Z = 7,
    X1 = 8,
    Y1 = 9,
    Z1 = 10,
    H = 11,
    T = 12,
    S = 13,
    P = 15,
    RX = 16,
    RY = 17,
    RZ = 18,
    RPHI = 19,
    U1 = 20,
    U2 = 21,
    U3 = 22,
    U4 = 23,
    P00 = 24,
    P11 = 25,
    CNOT = 26,
    CZ = 27,
    CU = 28,
    CP = 29,
    MS = 30,
    RYY = 31,
    RXX = 32,
    RZZ = 33,
    RZX = 34,
    ISWAP = 35,
    SQISWAP = 36,
    SWAP = 37,
    ORACLE = 38,
    TOFFOLI = 39,
    BARRIER = 55,
    Measure = 56,
    ECHO = 57,
    IDLE = 58,
};

}  // namespace GateKinds

using GateKinds::GateType;

// Number-to-name table (43 entries), built on first use and read-only afterwards.
const std::map<GateType, std::string>& gate_type_to_name();
// Name-to-number table (44 entries: the 43 names plus "RPhi" for RPHI).
const std::map<std::string, GateType>& gate_name_to_type();

// Strict lookups: an absent key throws std::out_of_range("invalid map<K, T> key").
std::string gate_name_of(GateType type);
GateType gate_type_of(const std::string& name);

}  // namespace Tavro3
