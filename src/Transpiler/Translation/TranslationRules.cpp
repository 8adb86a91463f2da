// Registration of the built-in translation rules, in the order that breaks
// ties between rules of equal score.
#include "Transpiler/Translation/TranslationRules.h"

#include "Transpiler/Translation/EquivalenceLibrary.h"

namespace Tavro3 {

// Rules are added in this order. For one source, rank_rules keeps rules of equal score in the same
// order, so earlier lines win ties. With targets {RZ, RX, X1}, both of the first two U3 rules
// score 2, and u3_to_rz_rx is tried first. A chosen rule need not reach the targets directly,
// because search keeps converting the types it produces.
void EquivalenceLibrary::register_rules() {
    using namespace translation;
    using G = GateType;
    // One-qubit kinds.
    add_rule(G::U3, {G::RZ, G::RX}, u3_to_rz_rx);
    add_rule(G::U3, {G::RZ, G::X1}, u3_to_rz_x1);
    // Together with U4 to U3 below, this forms a cycle, which search escapes by skipping target
    // sets already in progress.
    add_rule(G::U3, {G::U4}, u3_to_u4);
    add_rule(G::H, {G::RZ, G::X1}, h_to_rz_x1);
    add_rule(G::S, {G::RZ}, s_to_rz);
    add_rule(G::T, {G::RZ}, t_to_rz);
    add_rule(G::P, {G::RZ}, p_to_rz);
    add_rule(G::X, {G::X1}, x_to_x1);
    add_rule(G::Y, {G::RZ, G::X1}, y_to_rz_x1);
    add_rule(G::Z, {G::RZ}, z_to_rz);
    add_rule(G::I, {G::U1}, i_to_u1);
    add_rule(G::U3, {G::RPHI, G::RZ}, u3_to_rphi_rz);
    add_rule(G::Y1, {G::RZ, G::X1}, y1_to_rz_x1);
    add_rule(G::Z1, {G::RZ}, s_to_rz);  // a quarter turn about Z, as S
    add_rule(G::RX, {G::RZ, G::X1}, rx_to_rz_x1);
    add_rule(G::RY, {G::RZ, G::X1}, ry_to_rz_x1);
    add_rule(G::RPHI, {G::U3}, rphi_to_u3);
    add_rule(G::RZ, {G::U1}, rz_to_u1);
    add_rule(G::Z, {G::U1}, z_to_u1);
    add_rule(G::T, {G::U1}, t_to_u1);
    add_rule(G::P, {G::U1}, rz_to_u1);  // same angle, up to phase
    add_rule(G::S, {G::U1}, s_to_u1);
    add_rule(G::U1, {G::U3}, u1_to_u3);
    add_rule(G::U2, {G::U3}, u2_to_u3);
    add_rule(G::U4, {G::U3}, u4_to_u3);
    add_rule(G::Y, {G::U3}, y_to_u3);
    add_rule(G::RY, {G::U3}, ry_to_u3);
    add_rule(G::X, {G::U3}, x_to_u3);
    add_rule(G::RX, {G::U3}, rx_to_u3);
    add_rule(G::H, {G::U2}, h_to_u2);
    add_rule(G::X, {G::RX}, x_to_rx);
    add_rule(G::X1, {G::RX}, x1_to_rx);
    add_rule(G::Y, {G::RY}, y_to_ry);
    add_rule(G::H, {G::RX, G::RY}, h_to_rx_ry);
    // Two-qubit kinds; 40 to 54 are the one-control forms of one-qubit kinds.
    add_rule(44, {G::CNOT, G::H, G::P}, ch_to_cnot_h_p);
    add_rule(52, {G::CNOT, G::U1}, cu1_to_cnot_u1);
    add_rule(53, {G::CNOT, G::U1, G::U3}, cu2_to_cnot_u1_u3);
    add_rule(54, {G::CNOT, G::U1, G::U3}, cu3_to_cnot_u1_u3);
    add_rule(G::CU, {G::CNOT, G::P, G::U3}, cu_to_cnot_p_u3);
    add_rule(G::CP, {G::CNOT, G::P}, cp_to_cnot_p);
    add_rule(45, {G::CNOT, G::P}, cp_to_cnot_p);
    add_rule(46, {G::CNOT, G::P}, cp_to_cnot_p);
    add_rule(40, {G::CNOT, G::P}, cy_to_cnot_p);
    // CZ has three rules. If the targets accept CNOT, this one scores at least 100. With targets
    // {U3, MS}, it scores 0, cz_to_u3_ms scores 2 and cz_to_ms_rphi scores 1.
    add_rule(G::CZ, {G::CNOT, G::H}, cz_to_cnot_h);
    add_rule(48, {G::CNOT, G::U1, G::U3}, crx_to_cnot_u1_u3);
    add_rule(41, {G::CNOT, G::U1, G::U3}, crx_to_cnot_u1_u3);
    add_rule(49, {G::CNOT, G::RY}, cry_to_cnot_ry);
    add_rule(42, {G::CNOT, G::RY}, cry_to_cnot_ry);
    add_rule(50, {G::RZ, G::CNOT}, crz_to_rz_cnot);
    add_rule(43, {G::RZ, G::CNOT}, crz_to_rz_cnot);
    // The ORACLE produced here is converted in turn by the last rule, so this source needs at
    // least two stages, with the oracle stage running after this one.
    add_rule(51, {G::ORACLE}, crphi_to_oracle);
    add_rule(G::RXX, {G::RZ, G::CNOT, G::H}, rxx_to_rz_cnot_h);
    add_rule(G::RYY, {G::RZ, G::CNOT, G::RX}, ryy_to_rz_cnot_rx);
    add_rule(G::RZX, {G::RZ, G::CNOT, G::H}, rzx_to_rz_cnot_h);
    add_rule(G::RZZ, {G::RZ, G::CNOT}, rzz_to_rz_cnot);
    add_rule(G::MS, {G::CZ, G::U3}, ms_to_cz_u3);
    add_rule(G::CZ, {G::U3, G::MS}, cz_to_u3_ms);
    add_rule(G::CZ, {G::MS, G::RPHI}, cz_to_ms_rphi);
    add_rule(G::ISWAP, {G::CNOT, G::S, G::H}, iswap_to_cnot_s_h);
    add_rule(G::SQISWAP, {G::CZ, G::RZ, G::X1}, sqiswap_to_cz_rz_x1);
    // SWAP's only rule yields CNOT. When CNOT is not a target, search continues from {CNOT}
    // through the CNOT rules below.
    add_rule(G::SWAP, {G::CNOT}, swap_to_cnot);
    add_rule(G::CNOT, {G::CZ, G::RZ, G::X1}, cnot_to_cz_rz_x1);
    add_rule(G::CNOT, {G::CP, G::U3}, cnot_to_cp_u3);
    // The oracle rule throws when applied to an oracle on more than two qubits.
    add_rule(G::ORACLE, {G::CZ, G::U4}, translate_oracle_to_cx_u4);
}

}  // namespace Tavro3
