// Translation rules of two-qubit gate kinds, including the controlled forms
// 40 to 54 that the basic translation gives one-qubit gates with one control
// (first qubit the control, second the target).
#include <algorithm>
#include <stdexcept>

#include "Transpiler/Translation/TranslationRules.h"
#include "Transpiler/Angles.h"

namespace Tavro3 {

using namespace angle;

namespace translation {

namespace {

struct Pair {
    Qubit q0, q1;
};

Pair pair_of(const QGate& g) {
    const QubitVector qs = g.qubits();
    return {qs.at(0), qs.at(1)};
}

double param(const QGate& g, std::size_t i) { return g.parameters().at(i); }

QGate rz(Qubit q, double t) { return make_gate(GateType::RZ, {q}, {t}); }
QGate rx(Qubit q, double t) { return make_gate(GateType::RX, {q}, {t}); }
QGate ry(Qubit q, double t) { return make_gate(GateType::RY, {q}, {t}); }
QGate p(Qubit q, double t) { return make_gate(GateType::P, {q}, {t}); }
QGate u1(Qubit q, double t) { return make_gate(GateType::U1, {q}, {t}); }
QGate u3(Qubit q, double t, double ph, double l) { return make_gate(GateType::U3, {q}, {t, ph, l}); }
QGate h(Qubit q) { return make_gate(GateType::H, {q}); }
QGate s(Qubit q) { return make_gate(GateType::S, {q}); }
QGate x1(Qubit q) { return make_gate(GateType::X1, {q}); }
QGate rphi(Qubit q, double t, double ph) { return make_gate(GateType::RPHI, {q}, {t, ph}); }
QGate cnot(Qubit c, Qubit t) { return make_gate(GateType::CNOT, {c, t}); }
QGate cz(Qubit a, Qubit b) { return make_gate(GateType::CZ, {a, b}); }
QGate ms(Qubit a, Qubit b) { return make_gate(GateType::MS, {a, b}); }

void append(Gates& out, Gates more) {
    for (QGate& g : more) out.push_back(std::move(g));
}

// The controlled-U3 sequence shared by the controlled U2 and U3 kinds.
Gates controlled_u3(Qubit q0, Qubit q1, double theta, double phi, double lambda) {
    return {u1(q0, (phi + lambda) / 2), u1(q1, (lambda - phi) / 2), cnot(q0, q1),
            u3(q1, -theta / 2, 0.0, -(phi + lambda) / 2), cnot(q0, q1), u3(q1, theta / 2, phi, 0.0)};
}

}  // namespace

Gates ch_to_cnot_h_p(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    return {p(q1, kPi2), h(q1), p(q1, kPi4), cnot(q0, q1), p(q1, -kPi4), h(q1), p(q1, -kPi2)};
}

Gates cu1_to_cnot_u1(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    const double l = param(g, 0);
    return {u1(q0, l / 2), cnot(q0, q1), u1(q1, -l / 2), cnot(q0, q1), u1(q1, l / 2)};
}

Gates cu2_to_cnot_u1_u3(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    return controlled_u3(q0, q1, kPi2, param(g, 0), param(g, 1));
}

Gates cu3_to_cnot_u1_u3(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    return controlled_u3(q0, q1, param(g, 0), param(g, 1), param(g, 2));
}

Gates cu_to_cnot_p_u3(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    const double a = param(g, 0), b = param(g, 1), c = param(g, 2), d = param(g, 3);
    return {p(q0, a - (b + d) / 2), p(q0, (b + d) / 2), p(q1, (d - b) / 2), cnot(q0, q1),
            u3(q1, -c / 2, 0.0, -(b + d) / 2), cnot(q0, q1), u3(q1, c / 2, b, 0.0)};
}

// CP and the controlled T (45) and S (46) kinds.
Gates cp_to_cnot_p(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    const int type = static_cast<int>(g.gate_type());
    const double l = type == 45 ? kPi4 : type == 46 ? kPi2 : param(g, 0);
    return {p(q0, l / 2), cnot(q0, q1), p(q1, -l / 2), cnot(q0, q1), p(q1, l / 2)};
}

Gates cy_to_cnot_p(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    return {p(q1, -kPi2), cnot(q0, q1), p(q1, kPi2)};
}

Gates cz_to_cnot_h(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    return {h(q1), cnot(q0, q1), h(q1)};
}

// Controlled RX (48) and controlled X1 (41, a quarter turn).
Gates crx_to_cnot_u1_u3(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    const double t = static_cast<int>(g.gate_type()) == 41 ? kPi2 : param(g, 0);
    return {u1(q1, kPi2), cnot(q0, q1), u3(q1, -t / 2, 0.0, 0.0), cnot(q0, q1), u3(q1, t / 2, -kPi2, 0.0)};
}

// Controlled RY (49) and controlled Y1 (42).
Gates cry_to_cnot_ry(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    const double t = static_cast<int>(g.gate_type()) == 42 ? kPi2 : param(g, 0);
    return {ry(q1, t / 2), cnot(q0, q1), ry(q1, -t / 2), cnot(q0, q1)};
}

// Controlled RZ (50) and controlled Z1 (43).
Gates crz_to_rz_cnot(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    const double t = static_cast<int>(g.gate_type()) == 43 ? kPi2 : param(g, 0);
    return {rz(q1, t / 2), cnot(q0, q1), rz(q1, -t / 2), cnot(q0, q1)};
}

Gates crphi_to_oracle(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    QGate controlled = rphi(q1, param(g, 0), param(g, 1)).control(q0);
    // The expanded matrix lists the smaller qubit on bit 0, as an oracle on the
    // ascending pair reads it.
    return {QGate(QubitVector{std::min(q0, q1), std::max(q0, q1)}, controlled.matrix(true))};
}

Gates rxx_to_rz_cnot_h(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    return {h(q0), h(q1), cnot(q0, q1), rz(q1, param(g, 0)), cnot(q0, q1), h(q1), h(q0)};
}

Gates ryy_to_rz_cnot_rx(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    return {rx(q0, kPi2),  rx(q1, kPi2),  cnot(q0, q1), rz(q1, param(g, 0)), cnot(q0, q1),
            rx(q0, -kPi2), rx(q1, -kPi2)};
}

Gates rzx_to_rz_cnot_h(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    return {h(q1), cnot(q0, q1), rz(q1, param(g, 0)), cnot(q0, q1), h(q1)};
}

Gates rzz_to_rz_cnot(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    return {cnot(q0, q1), rz(q1, param(g, 0)), cnot(q0, q1)};
}

Gates ms_to_cz_u3(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    return {u3(q0, kPi2, -kPi4, -kPi), u3(q1, kPi2, -k3Pi4, 0.0), cz(q0, q1), u3(q0, kPi2, 0.0, k3Pi4),
            u3(q1, kPi2, -kPi, -k3Pi4)};
}

// The inverse of the MS sequence above around one MS gate.
Gates cz_to_u3_ms(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    return {u3(q0, -kPi2, kPi, kPi4), u3(q1, -kPi2, 0.0, k3Pi4), ms(q0, q1), u3(q0, -kPi2, -k3Pi4, 0.0),
            u3(q1, -kPi2, k3Pi4, kPi)};
}

Gates cz_to_ms_rphi(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    return {rphi(q0, kPi2, kPi2),  rphi(q1, kPi2, kPi2), ms(q0, q1),           rphi(q0, -kPi2, 0.0),
            rphi(q1, -kPi2, 0.0), rphi(q0, -kPi2, kPi2), rphi(q1, -kPi2, kPi2)};
}

Gates iswap_to_cnot_s_h(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    return {s(q0), s(q1), h(q0), cnot(q0, q1), cnot(q1, q0), h(q1)};
}

// exp(i pi/8 (XX + YY)): quarter turns about X on both qubits map YY to ZZ,
// and CNOT (RX (x) RZ) CNOT gives exp(i a (XX + ZZ)); CNOT is H CZ H on the
// target; H and the X rotations are spelled with RZ and X1.
Gates sqiswap_to_cz_rz_x1(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    const QGate h1 = make_gate(GateType::H, {q1});
    Gates out;
    auto add_rx = [&](Qubit q, double t) { append(out, rx_to_rz_x1(rx(q, t))); };
    auto add_cnot = [&, q0 = q0, q1 = q1] {
        append(out, h_to_rz_x1(h1));
        out.push_back(cz(q0, q1));
        append(out, h_to_rz_x1(h1));
    };
    add_rx(q0, kPi2);
    add_rx(q1, kPi2);
    add_cnot();
    add_rx(q0, -kPi4);
    out.push_back(rz(q1, -kPi4));
    add_cnot();
    add_rx(q0, -kPi2);
    add_rx(q1, -kPi2);
    return out;
}

Gates swap_to_cnot(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    return {cnot(q0, q1), cnot(q1, q0), cnot(q0, q1)};
}

Gates cnot_to_cz_rz_x1(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    return {rz(q1, kPi2), x1(q1), rz(q1, kPi2), cz(q0, q1), rz(q1, kPi2), x1(q1), rz(q1, kPi2)};
}

Gates cnot_to_cp_u3(const QGate& g) {
    const auto [q0, q1] = pair_of(g);
    QGate cp = gate_implementation().implement(GateType::CP, {q0, q1}, {}, {kPi});
    return {u3(q1, kPi2, 0.0, kPi), cp, u3(q1, kPi2, 0.0, kPi)};
}

}  // namespace translation
}  // namespace Tavro3
