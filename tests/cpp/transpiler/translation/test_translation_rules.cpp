// Translation rules multiplied back against the source gate's unitary, and the
// plans the equivalence library makes from them.
#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Transpiler/MatrixHelpers.h"
#include "Transpiler/Translation/EquivalenceLibrary.h"
#include "Transpiler/Translation/TranslationRules.h"
#include "support/DenseReference.h"

namespace {

using namespace Tavro3;
using ref::Mat;
// Checks each translation rule by building the source gate's 3-qubit unitary and the product of
// the rule's output, then comparing them up to phase. It also checks the plans that
// EquivalenceLibrary::convert chains together from the rules. make_source builds a gate of any
// kind together with an independently made reference unitary, including the one-control kinds 40
// to 54, which are made by controlling a base gate and relabelling its kind. all_rows pairs each
// rule with the kinds it may emit. unitary_of and product_of embed each gate's own matrix, with
// later gates multiplied on the left.
constexpr double kPi = 3.141592653589793;
// Three qubits let the pairs (0,2) and (2,1) leave a spectator qubit, and they test a reversed
// qubit order.
constexpr std::size_t kQubits = 3;

// Base kinds of the one-control kinds 40 to 54 (47 has no rule).
const std::map<int, GateType> kControlledBase = {
    {40, GateType::Y},  {41, GateType::X1}, {42, GateType::Y1}, {43, GateType::Z1}, {44, GateType::H},
    {45, GateType::T},  {46, GateType::S},  {48, GateType::RX}, {49, GateType::RY}, {50, GateType::RZ},
    {51, GateType::RPHI}, {52, GateType::U1}, {53, GateType::U2}, {54, GateType::U3}};

// The count sizes each test's random angle list. Kinds not listed take none.
std::size_t parameter_count(GateType type) {
    switch (type) {
        case GateType::P: case GateType::RX: case GateType::RY: case GateType::RZ: case GateType::U1:
        case GateType::CP: case GateType::RXX: case GateType::RYY: case GateType::RZZ: case GateType::RZX:
            return 1;
        case GateType::RPHI: case GateType::U2: return 2;
        case GateType::U3: return 3;
        case GateType::U4: case GateType::CU: return 4;
        default: return 0;
    }
}

// Full 3-qubit unitary of a gate of a named kind, from its own matrix.
Mat unitary_of(const QGate& g) {
    QubitVector qs = g.qubits();
    // Qubits are sorted before embedding, so the matrix is laid out by ascending qubit order.
    std::sort(qs.begin(), qs.end());
    return ref::embed(kQubits, ref::Qubits(qs.begin(), qs.end()), g.matrix(true));
}

Mat product_of(const std::vector<QGate>& gates) {
    Mat u = ref::identity(std::size_t(1) << kQubits);
    // Each later gate multiplies on the left, so the product follows circuit order: for gates g1
    // then g2 the result is U2 * U1.
    for (const QGate& g : gates) u = unitary_of(g) * u;
    return u;
}

// A source gate of kind `type` on the qubit pair (a, b) (or qubit a) with
// angles `params`, and its unitary.
struct Source {
    QGate gate;
    // The reference is built apart from the rule under test, so a wrong rule cannot also alter
    // what it is compared with.
    Mat unitary;
};

Source make_source(int type, Qubit a, Qubit b, const std::vector<double>& params) {
    const auto base = kControlledBase.find(type);
    if (base != kControlledBase.end()) {
        // The base gate goes on b and is controlled by a.
        QGate plain = gate_implementation().implement(base->second, {b}, {}, params);
        QGate controlled = plain.control(a);
        // The reference is built from the base matrix with a explicitly as control, not from the
        // controlled gate's own matrix.
        const Mat u = ref::embed_controlled(kQubits, {b}, {a}, plain.matrix(false));
        // Relabelling gives the gate its one-control kind number, which is the number that rules
        // and plans look up.
        controlled.set_gate_type(static_cast<GateType>(type));
        return {controlled, u};
    }
    const GateType t = static_cast<GateType>(type);
    // Kinds whose value lies between CNOT and SWAP get both qubits; all others get only a.
    const bool two = t >= GateType::CNOT && t <= GateType::SWAP;
    QGate g = gate_implementation().implement(t, two ? QubitVector{a, b} : QubitVector{a}, {}, params);
    return {g, unitary_of(g)};
}

// source is a kind number, so the one-control kinds without a GateType name can be listed, and
// targets are the only kinds the rule may emit.
struct Row {
    int source;
    RuleFunction rule;
    std::vector<int> targets;
};

std::vector<Row> all_rows() {
    using namespace translation;
    using G = GateType;
    // Some rules serve several source kinds. s_to_rz handles S and Z1, and cp_to_cnot_p handles CP
    // and kinds 45 and 46.
    return {
        {G::U3, u3_to_rz_rx, {G::RZ, G::RX}}, {G::U3, u3_to_rz_x1, {G::RZ, G::X1}}, {G::U3, u3_to_u4, {G::U4}},
        {G::H, h_to_rz_x1, {G::RZ, G::X1}}, {G::S, s_to_rz, {G::RZ}}, {G::T, t_to_rz, {G::RZ}},
        {G::P, p_to_rz, {G::RZ}}, {G::X, x_to_x1, {G::X1}}, {G::Y, y_to_rz_x1, {G::RZ, G::X1}},
        {G::Z, z_to_rz, {G::RZ}}, {G::I, i_to_u1, {G::U1}}, {G::U3, u3_to_rphi_rz, {G::RPHI, G::RZ}},
        {G::Y1, y1_to_rz_x1, {G::RZ, G::X1}}, {G::Z1, s_to_rz, {G::RZ}}, {G::RX, rx_to_rz_x1, {G::RZ, G::X1}},
        {G::RY, ry_to_rz_x1, {G::RZ, G::X1}}, {G::RPHI, rphi_to_u3, {G::U3}}, {G::RZ, rz_to_u1, {G::U1}},
        {G::Z, z_to_u1, {G::U1}}, {G::T, t_to_u1, {G::U1}}, {G::P, rz_to_u1, {G::U1}}, {G::S, s_to_u1, {G::U1}},
        {G::U1, u1_to_u3, {G::U3}}, {G::U2, u2_to_u3, {G::U3}}, {G::U4, u4_to_u3, {G::U3}},
        {G::Y, y_to_u3, {G::U3}}, {G::RY, ry_to_u3, {G::U3}}, {G::X, x_to_u3, {G::U3}},
        {G::RX, rx_to_u3, {G::U3}}, {G::H, h_to_u2, {G::U2}}, {G::X, x_to_rx, {G::RX}},
        {G::X1, x1_to_rx, {G::RX}}, {G::Y, y_to_ry, {G::RY}}, {G::H, h_to_rx_ry, {G::RX, G::RY}},
        {44, ch_to_cnot_h_p, {G::CNOT, G::H, G::P}}, {52, cu1_to_cnot_u1, {G::CNOT, G::U1}},
        {53, cu2_to_cnot_u1_u3, {G::CNOT, G::U1, G::U3}}, {54, cu3_to_cnot_u1_u3, {G::CNOT, G::U1, G::U3}},
        {G::CU, cu_to_cnot_p_u3, {G::CNOT, G::P, G::U3}}, {G::CP, cp_to_cnot_p, {G::CNOT, G::P}},
        {45, cp_to_cnot_p, {G::CNOT, G::P}}, {46, cp_to_cnot_p, {G::CNOT, G::P}},
        {40, cy_to_cnot_p, {G::CNOT, G::P}}, {G::CZ, cz_to_cnot_h, {G::CNOT, G::H}},
        {48, crx_to_cnot_u1_u3, {G::CNOT, G::U1, G::U3}}, {41, crx_to_cnot_u1_u3, {G::CNOT, G::U1, G::U3}},
        {49, cry_to_cnot_ry, {G::CNOT, G::RY}}, {42, cry_to_cnot_ry, {G::CNOT, G::RY}},
        {50, crz_to_rz_cnot, {G::RZ, G::CNOT}}, {43, crz_to_rz_cnot, {G::RZ, G::CNOT}},
        {51, crphi_to_oracle, {G::ORACLE}}, {G::RXX, rxx_to_rz_cnot_h, {G::RZ, G::CNOT, G::H}},
        {G::RYY, ryy_to_rz_cnot_rx, {G::RZ, G::CNOT, G::RX}}, {G::RZX, rzx_to_rz_cnot_h, {G::RZ, G::CNOT, G::H}},
        {G::RZZ, rzz_to_rz_cnot, {G::RZ, G::CNOT}}, {G::MS, ms_to_cz_u3, {G::CZ, G::U3}},
        {G::CZ, cz_to_u3_ms, {G::U3, G::MS}}, {G::CZ, cz_to_ms_rphi, {G::MS, G::RPHI}},
        {G::ISWAP, iswap_to_cnot_s_h, {G::CNOT, G::S, G::H}},
        {G::SQISWAP, sqiswap_to_cz_rz_x1, {G::CZ, G::RZ, G::X1}}, {G::SWAP, swap_to_cnot, {G::CNOT}},
        {G::CNOT, cnot_to_cz_rz_x1, {G::CZ, G::RZ, G::X1}}, {G::CNOT, cnot_to_cp_u3, {G::CP, G::U3}},
    };
}

std::size_t source_parameter_count(int type) {
    const auto base = kControlledBase.find(type);
    // One-control kinds take the base gate's parameters, so kind 54 takes three like U3.
    return parameter_count(base != kControlledBase.end() ? base->second : static_cast<GateType>(type));
}

TEST(TranslationRules, EveryRuleKeepsTheUnitaryAndItsDeclaredTargets) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> angle(-7.0, 7.0);
    // The angles near 2π and 4π, offset by 1e-7, probe the whole-turn boundaries shown in
    // SpecialAngleForms.
    const std::vector<double> special = {0.0, kPi / 2, kPi, 3 * kPi / 2, 2 * kPi, 2 * kPi - 1e-7, -kPi / 2,
                                         4 * kPi + 1e-7};
    for (const Row& row : all_rows()) {
        const std::size_t np = source_parameter_count(row.source);
        std::vector<std::vector<double>> cases;
        for (int k = 0; k < 6; ++k) {
            std::vector<double> p(np);
            for (double& x : p) x = angle(rng);
            cases.push_back(p);
        }
        // Special angles apply only to kinds with parameters. The first angle takes the special
        // value and the rest stay random.
        if (np > 0)
            for (double s : special) {
                std::vector<double> p(np, 0.0);
                for (std::size_t i = 0; i < np; ++i) p[i] = i == 0 ? s : angle(rng);
                cases.push_back(p);
            }
        // Each case runs on a spread pair and on a reversed pair.
        for (const auto& [a, b] : std::vector<std::pair<Qubit, Qubit>>{{0, 2}, {2, 1}}) {
            for (const auto& params : cases) {
                const Source src = make_source(row.source, a, b, params);
                const std::vector<QGate> out = row.rule(src.gate);
                std::string where = "source " + std::to_string(row.source) + " on (" + std::to_string(a) + "," +
                                    std::to_string(b) + ") p0=" + (params.empty() ? "-" : std::to_string(params[0]));
                EXPECT_TRUE(equal_up_to_phase(src.unitary, product_of(out), 1e-9)) << where;
                for (const QGate& g : out) {
                    EXPECT_NE(std::find(row.targets.begin(), row.targets.end(), static_cast<int>(g.gate_type())),
                              row.targets.end())
                        << where << " emits kind " << g.gate_type();
                    // Output gates must be plain: no controls, and no qubits other than the
                    // source's two.
                    EXPECT_TRUE(g.control_qubits().empty()) << where;
                    for (Qubit q : g.qubits()) EXPECT_TRUE(q == a || q == b) << where;
                }
            }
        }
    }
}

TEST(TranslationRules, SpecialAngleForms) {
    using namespace translation;
    auto kinds = [](const std::vector<QGate>& gates) {
        std::vector<int> k;
        for (const QGate& g : gates) k.push_back(g.gate_type());
        return k;
    };
    const int RZ = GateType::RZ, X1 = GateType::X1;
    // RX at 0, 2π and 4π + 1e-7 emits nothing, so 4π + 1e-7 still counts as a whole turn.
    EXPECT_TRUE(rx_to_rz_x1(make_gate(GateType::RX, {0}, {0.0})).empty());
    EXPECT_TRUE(rx_to_rz_x1(make_gate(GateType::RX, {0}, {2 * kPi})).empty());
    EXPECT_TRUE(rx_to_rz_x1(make_gate(GateType::RX, {0}, {4 * kPi + 1e-7})).empty());
    const auto minus_quarter = rx_to_rz_x1(make_gate(GateType::RX, {0}, {-kPi / 2}));
    // RX(-π/2) gives RZ, X1, RZ, and the first RZ takes the angle -π.
    EXPECT_EQ(kinds(minus_quarter), (std::vector<int>{RZ, X1, RZ}));
    EXPECT_DOUBLE_EQ(minus_quarter[0].parameters()[0], -kPi);
    // Just below 2π the angle is not treated as a whole turn, and the general five-gate form is
    // used.
    EXPECT_EQ(rx_to_rz_x1(make_gate(GateType::RX, {0}, {2 * kPi - 1e-7})).size(), 5u);
    EXPECT_EQ(kinds(ry_to_rz_x1(make_gate(GateType::RY, {0}, {kPi}))), (std::vector<int>{RZ, X1, X1}));
    const QGate u3_zero = make_gate(GateType::U3, {0}, {0.0, 0.4, 0.5});
    for (const auto& out : {u3_to_rphi_rz(u3_zero), u3_to_rz_x1(u3_zero)}) {
        ASSERT_EQ(out.size(), 1u);
        // With θ = 0 the U3 collapses to one gate whose angle is 0.4 + 0.5 = 0.9.
        EXPECT_NEAR(out[0].parameters()[0], 0.9, 1e-15);
    }
    const QGate u3_three_quarters = make_gate(GateType::U3, {0}, {3 * kPi / 2, 0.4, 0.5});
    EXPECT_EQ(u3_to_rphi_rz(u3_three_quarters).size(), 3u);
    EXPECT_EQ(u3_to_rz_x1(u3_three_quarters).size(), 5u);
    const auto u4 = u3_to_u4(make_gate(GateType::U3, {0}, {0.1, 0.2, 0.3}));
    // U3(0.1, 0.2, 0.3) becomes U4(0, 0.2, 0.1, 0.3), and converting it back restores the three
    // angles exactly.
    EXPECT_EQ(u4[0].parameters(), (std::vector<double>{0.0, 0.2, 0.1, 0.3}));
    EXPECT_EQ(u4_to_u3(u4[0])[0].parameters(), (std::vector<double>{0.1, 0.2, 0.3}));
}

TEST(TranslationRules, ControlledU2IsControlledU3AtAQuarterTurn) {
    const Source u2 = make_source(53, 1, 0, {0.3, -1.1});
    const Source u3 = make_source(54, 1, 0, {kPi / 2, 0.3, -1.1});
    // CU2(φ, λ) and CU3(π/2, φ, λ) must translate to the same gates with exactly equal angles.
    const auto a = translation::cu2_to_cnot_u1_u3(u2.gate), b = translation::cu3_to_cnot_u1_u3(u3.gate);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].gate_type(), b[i].gate_type());
        EXPECT_EQ(a[i].qubits(), b[i].qubits());
        EXPECT_EQ(a[i].parameters(), b[i].parameters());
    }
}

TEST(TranslationRules, OracleRuleTakesTwoQubitsOnly) {
    // The three-qubit oracle holds an 8 × 8 identity, so only its width can cause the refusal.
    const QGate three(QubitVector{0, 1, 2}, Mat(Mat::Identity(8, 8)));
    try {
        translation::translate_oracle_to_cx_u4(three);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "translate_oracle_to_cx_u4 only support two qubits oracle");
    }
}

// Kinds that a translation always keeps, besides the basic ones.
const std::vector<int> kKept = {GateType::Measure, GateType::BARRIER, GateType::ECHO, GateType::IDLE};

// The kept kinds are appended, so {CNOT, U3} gives six kinds, which matches target_gates_size=6 in
// the messages.
std::vector<int> with_kept(std::vector<int> basic) {
    basic.insert(basic.end(), kKept.begin(), kKept.end());
    return basic;
}

std::vector<int> plan_types(const std::vector<TranslationStage>& stages) {
    std::vector<int> types;
    for (const auto& s : stages) types.push_back(s.gate_type);
    return types;
}

TEST(EquivalenceLibrary, PlansFollowScoresAndRegistrationOrder) {
    const auto& lib = EquivalenceLibrary::get_instance();
    const auto basic = with_kept({GateType::CNOT, GateType::U3});
    const TranslationPlan plan = lib.convert(GateTypeSet{GateType::H, 44, GateType::U3}, basic);
    // A kind that is already basic gets no stages.
    EXPECT_EQ(plan.count(GateType::U3), 0u);  // already basic
    const auto& h = plan.at(GateType::H);
    // H's plan starts with h_to_rz_x1 and then has one stage for each kind it produces, RZ, U1, X1
    // and RX, in that order.
    EXPECT_EQ(plan_types(h), (std::vector<int>{GateType::H, GateType::RZ, GateType::U1, GateType::X1,
                                               GateType::RX}));
    EXPECT_EQ(h[0].rule, &translation::h_to_rz_x1);
    EXPECT_EQ(h[4].rule, &translation::rx_to_u3);  // score 1 beats {RZ, X1}
    // Kind 44 first goes to CNOT, H and P, then continues through H's stages and those of P, RZ
    // and U1.
    EXPECT_EQ(plan_types(plan.at(44)), (std::vector<int>{44, GateType::H, GateType::X1, GateType::RX,
                                                         GateType::P, GateType::RZ, GateType::U1}));
    EXPECT_TRUE(lib.convert(GateTypeSet{}, basic).empty());

    // Applying the plan's stages leaves only basic kinds and keeps the unitary.
    for (int type : {static_cast<int>(GateType::H), 44}) {
        const Source src = make_source(type, 2, 0, {});
        std::vector<QGate> gates = {src.gate};
        // Each stage rewrites the whole gate list, so the stages must run in plan order.
        for (const auto& stage : plan.at(type)) gates = stage(gates);
        for (const QGate& g : gates)
            EXPECT_TRUE(g.gate_type() == GateType::CNOT || g.gate_type() == GateType::U3) << g.gate_type();
        EXPECT_TRUE(equal_up_to_phase(src.unitary, product_of(gates), 1e-9)) << type;
    }
}

TEST(EquivalenceLibrary, PlanningFailuresNameTheGate) {
    const auto& lib = EquivalenceLibrary::get_instance();
    auto message = [&](const GateTypeSet& sources, const std::vector<int>& basic) {
        try {
            lib.convert(sources, basic);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(message(GateTypeSet{GateType::P0}, with_kept({GateType::CNOT, GateType::U3})),
              "EquivalenceLibrary: gate cannot be converted to target basic gates. gate=P0, target_gates_size=6.");
    EXPECT_EQ(message(GateTypeSet{GateType::U3}, with_kept({GateType::CZ, GateType::RPHI, GateType::MS})),
              "EquivalenceLibrary: cannot convert source gate to target basic gates. source_gate=U3, "
              "target_gates_size=7.");
    // Kinds without a name are shown by number.
    EXPECT_EQ(message(GateTypeSet{47}, with_kept({GateType::CNOT, GateType::U3})),
              "EquivalenceLibrary: gate cannot be converted to target basic gates. gate=47, target_gates_size=6.");
}

TEST(GateTypeSet, EqualityAndHashIgnoreOrder) {
    const GateTypeSet a{GateType::RZ, GateType::X1}, b{GateType::X1, GateType::RZ, GateType::RZ};
    EXPECT_EQ(a, b);
    EXPECT_EQ(GateTypeSetHash{}(a), GateTypeSetHash{}(b));
    // The repeated RZ is dropped, and b's members come back as X1, RZ.
    EXPECT_EQ(b.members(), (std::vector<int>{GateType::X1, GateType::RZ}));
    EXPECT_NE(a, (GateTypeSet{GateType::RZ}));
}

}  // namespace

namespace {

TEST(TranslationRules, OracleOnTwoQubitsBecomesCzAndU4) {
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        for (const auto& qs : {Tavro3::QubitVector{0, 2}, Tavro3::QubitVector{2, 1}}) {
            // Each seed gives a random 4 × 4 unitary, tried on a spread and a reversed qubit pair.
            const ref::Mat m = ref::random_unitary(4, seed);
            const Tavro3::QGate oracle(qs, m);
            const auto out = Tavro3::translation::translate_oracle_to_cx_u4(oracle);
            for (const auto& g : out)
                EXPECT_TRUE(g.gate_type() == Tavro3::GateType::CZ || g.gate_type() == Tavro3::GateType::U4);
            EXPECT_TRUE(Tavro3::equal_up_to_phase(unitary_of(oracle), product_of(out), 1e-9)) << seed;
        }
    }
}

}  // namespace
