// The CPU simulator against the dense reference: random programs with nested,
// daggered and controlled circuits; circuits on loaded states; measurement
// statistics on the single-run and shot-by-shot paths; conditional and loop
// programs; error texts.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/RandomEngine.h"
#include "Core/QuantumCircuit/KrausOp.h"
#include "SimTestSupport.h"
#include "support/ExpectThrow.h"

using namespace Tavro3;
using namespace simtest;

namespace {

// Random circuits built together with their operator, which is composed here
// from the operations applied (append, dagger, control), not read back from
// the circuit.
class RandomCircuits {
public:
    RandomCircuits(std::size_t n, std::uint64_t seed) : m_n(n), m_rng(seed) {}

    QGate random_gate() {
        static const GateType kinds[] = {GateType::H,  GateType::X,    GateType::Y,  GateType::Z,
                                         GateType::S,  GateType::T,    GateType::RX, GateType::RY,
                                         GateType::RZ, GateType::CNOT, GateType::CZ, GateType::SWAP,
                                         GateType::ORACLE};
        const GateType type = kinds[pick(std::size(kinds))];
        std::vector<std::uint64_t> qubits = shuffled_qubits();
        std::size_t targets = 1;
        if (type == GateType::CNOT || type == GateType::CZ || type == GateType::SWAP) targets = 2;
        if (type == GateType::ORACLE) targets = 2 + pick(2);  // 2 or 3 targets
        const QubitVector t(qubits.begin(), qubits.begin() + targets);
        QGate g = type == GateType::ORACLE
                      ? Oracle(t, ref::random_unitary(std::size_t(1) << targets, m_rng()))
                      : gate(type, t, {angle()});
        if (pick(3) == 0) {  // gate-level controls
            const std::size_t nc = 1 + pick(std::min<std::size_t>(2, m_n - targets));
            g = g.control(QubitVector(qubits.begin() + targets, qubits.begin() + targets + nc));
        }
        if (pick(3) == 0) g = g.dagger();
        return g;
    }

    // A circuit of `steps` actions (gates, nested circuits, daggers, controls).
    QCircuit random_circuit(int depth, int steps, Mat& u) {
        QCircuit c;
        u = ref::identity(std::size_t(1) << m_n);
        for (int s = 0; s < steps; ++s) {
            const std::size_t action = pick(10);
            if (action < 5) {
                QGate g = random_gate();
                u = gate_operator(m_n, g) * u;
                c.append(g);
            } else if (action < 7 && depth > 0) {
                Mat sub;
                c.append(random_circuit(depth - 1, 3, sub));
                u = sub * u;
            } else if (action < 8) {
                c.dagger_in_place();
                u = u.adjoint().eval();
            } else {
                const QubitVector used = c.qubits();
                std::vector<std::uint64_t> free;
                for (std::uint64_t q = 0; q < m_n; ++q)
                    if (std::find(used.begin(), used.end(), q) == used.end()) free.push_back(q);
                if (free.empty()) continue;
                const std::uint64_t q = free[pick(free.size())];
                c.control({q});
                u = controlled_on(q, u);
            }
        }
        return c;
    }

    std::size_t pick(std::size_t k) { return std::uniform_int_distribution<std::size_t>(0, k - 1)(m_rng); }
    double angle() { return std::uniform_real_distribution<double>(-M_PI, M_PI)(m_rng); }

private:
    std::vector<std::uint64_t> shuffled_qubits() {
        std::vector<std::uint64_t> q(m_n);
        for (std::size_t i = 0; i < m_n; ++i) q[i] = i;
        std::shuffle(q.begin(), q.end(), m_rng);
        return q;
    }
    // |0><0|_q + |1><1|_q U, for U that leaves qubit q alone.
    Mat controlled_on(std::uint64_t q, const Mat& u) const {
        const Eigen::Index dim = u.rows();
        Mat p0 = Mat::Zero(dim, dim), p1 = Mat::Zero(dim, dim);
        for (Eigen::Index i = 0; i < dim; ++i) ((i >> q) & 1 ? p1 : p0)(i, i) = 1;
        return p0 + p1 * u;
    }

    std::size_t m_n;
    std::mt19937_64 m_rng;
};

}  // namespace

TEST(CPUQVM, RandomProgramsMatchTheDenseReference) {
    constexpr std::size_t n = 5;
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        RandomCircuits gen(n, seed);
        QProg prog;
        Mat u = ref::identity(std::size_t(1) << n);
        for (int part = 0; part < 4; ++part) {
            Mat cu;
            const QCircuit c = gen.random_circuit(2, 8, cu);
            if (part == 2) {  // a nested plain program holding a gate and the circuit
                const QGate g = gen.random_gate();
                prog.append(prog_of({g, c}));
                u = cu * gate_operator(n, g) * u;
            } else {
                prog.append(c);
                u = cu * u;
            }
        }
        prog.append(gate(GateType::H, {n - 1}));  // every qubit in use
        u = gate_operator(n, gate(GateType::H, {n - 1})) * u;

        CPUQVM<double> qvm;
        qvm.run(prog, 1, NoiseModel());
        const Vec expected = u * zero_state(n);
        EXPECT_LT(ref::max_abs_diff(to_vec(qvm.get_result().final_state), expected), 1e-10)
            << "seed " << seed;
        EXPECT_TRUE(qvm.get_state().empty());
    }
}

TEST(CPUQVM, RunCircuitOnALoadedStateMatchesTheReference) {
    constexpr std::size_t n = 5;
    for (std::uint64_t seed = 20; seed < 30; ++seed) {
        RandomCircuits gen(n, seed);
        Mat u;
        const QCircuit c = gen.random_circuit(2, 10, u);
        const Vec psi = ref::random_state(n, seed);

        CPUQVM<double> qvm;
        qvm.init_state(std::vector<std::complex<double>>(std::size_t(1) << n));  // room for the copy
        const auto& out = qvm.run_circuit_with_state(c, to_std(psi));
        EXPECT_LT(ref::max_abs_diff(to_vec(out), u * psi), 1e-10) << "seed " << seed;

        // Applying the adjoint circuit afterwards restores the loaded state.
        const auto& back = qvm.run_circuit(c.dagger());
        EXPECT_LT(ref::max_abs_diff(to_vec(back), psi), 1e-10) << "seed " << seed;
    }
}

TEST(CPUQVM, KeptStartingStateServesEveryRun) {
    const Vec psi = ref::random_state(2, 7);
    CPUQVM<double> qvm;
    qvm.init_state(to_std(psi));
    const QProg prog = prog_of({gate(GateType::H, {0}), gate(GateType::X, {1})});
    const Vec expected =
        gate_operator(2, gate(GateType::X, {1})) * gate_operator(2, gate(GateType::H, {0})) * psi;
    for (int run = 0; run < 2; ++run) {
        qvm.run(prog, 1, NoiseModel());
        EXPECT_LT(ref::max_abs_diff(to_vec(qvm.get_result().final_state), expected), 1e-12);
    }
    expect_throw_text([&] { qvm.run(prog_of({gate(GateType::X, {2})}), 1, NoiseModel()); },
                      "init_state qubits num error.");
    qvm.init_state({1.0});  // one amplitude: nothing happens
    expect_throw_text([&] { qvm.init_state(std::vector<std::complex<double>>(6)); },
                      "Error: init_state size.");
}

namespace {

// Probability of each outcome string (c_k .. c_0) when the state `psi` of n
// qubits has qubit qubits[j] read into classical bit j.
std::map<std::string, double> pure_outcomes(const Vec& psi, const std::vector<std::size_t>& qubits) {
    return outcome_probabilities(psi * psi.adjoint(), qubits);
}

}  // namespace

TEST(CPUQVM, SampledAndShotByShotPathsAgreeWithTheDistribution) {
    internal::seed_thread_random_engines_for_testing(101);
    const Mat u = ref::random_unitary(8, 5);
    const QGate oracle = Oracle({0, 1, 2}, u);
    const QProg terminal = prog_of({oracle, measure(0, 0), measure(2, 1)});
    const auto probs = pure_outcomes(u * zero_state(3), {0, 2});

    CPUQVM<double> qvm;
    qvm.run(terminal, 20000, NoiseModel());
    // One simulation: the final state is the state before the measurements.
    EXPECT_LT(ref::max_abs_diff(to_vec(qvm.get_result().final_state), u * zero_state(3)), 1e-12);
    EXPECT_EQ(qvm.get_result().shots, 20000u);
    expect_counts_match(qvm.get_result().counts, probs, 20000);

    // A program that carries the shot-by-shot flag runs once per shot.
    QProg per_shot = terminal;
    per_shot.append(QProg::make_conditional({{{}, true}}, {QProg()}));
    ASSERT_TRUE(per_shot.run_per_shot());
    qvm.run(per_shot, 3000, NoiseModel());
    expect_counts_match(qvm.get_result().counts, probs, 3000);
    // Each shot collapses its state: qubits 0 and 2 end in a basis state.
    qvm.get_result().counts.clear();
    const std::vector<double> marginal = qvm.get_result().get_prob_list({0, 2});
    EXPECT_NEAR(*std::max_element(marginal.begin(), marginal.end()), 1.0, 1e-12);
}

TEST(CPUQVM, SamplingWritesOutcomeBitsInRecordingOrder) {
    CPUQVM<double> qvm;
    // Bell pair: only 00 and 11.
    qvm.run(prog_of({gate(GateType::H, {0}), gate(GateType::CNOT, {0, 1}), measure(0, 0), measure(1, 1)}),
            2000, NoiseModel());
    expect_counts_match(qvm.get_result().counts, {{"00", 0.5}, {"11", 0.5}, {"01", 0}, {"10", 0}},
                        2000);
    // The measurement recorded first (qubit 0 into bit 1) takes bit 0 of the
    // outcome: qubit 0 reads 0, qubit 1 reads 1, so c1 c0 = "01".
    qvm.run(prog_of({gate(GateType::X, {1}), measure(0, 1), measure(1, 0)}), 10, NoiseModel());
    EXPECT_EQ(qvm.get_result().counts, (std::unordered_map<std::string, std::size_t>{{"01", 10}}));
    // A qubit read into two bits gives both bits the same value.
    qvm.run(prog_of({gate(GateType::H, {0}), measure(0, 0), measure(0, 1)}), 1000, NoiseModel());
    expect_counts_match(qvm.get_result().counts, {{"00", 0.5}, {"11", 0.5}, {"01", 0}, {"10", 0}},
                        1000);
}

TEST(CPUQVM, ShotCountsAndFinalStatesOnBothPaths) {
    CPUQVM<double> qvm;
    const QProg sampled = prog_of({gate(GateType::H, {0}), measure(0, 0)});
    qvm.run(sampled, 0, NoiseModel());  // simulated once, nothing recorded
    EXPECT_EQ(qvm.get_result().shots, 0u);
    EXPECT_TRUE(qvm.get_result().counts.empty());
    EXPECT_EQ(qvm.get_result().final_state.size(), 2u);

    qvm.run(prog_of({gate(GateType::H, {0})}), 100, NoiseModel());  // no measurement: no shot
    EXPECT_EQ(qvm.get_result().shots, 0u);
    EXPECT_TRUE(qvm.get_result().counts.empty());

    const QProg per_shot = prog_of({gate(GateType::X, {0}), measure(0, 0), gate(GateType::X, {0}),
                                    gate(GateType::H, {1})});
    qvm.run(per_shot, 1, NoiseModel());
    const auto previous = qvm.get_result().final_state;
    EXPECT_EQ(previous.size(), 4u);
    qvm.run(per_shot, 0, NoiseModel());  // simulates nothing
    EXPECT_TRUE(qvm.get_result().counts.empty());
    EXPECT_EQ(qvm.get_result().final_state, previous);
}

TEST(CPUQVM, MidCircuitMeasurementMatchesBranchEnumeration) {
    internal::seed_thread_random_engines_for_testing(202);
    constexpr std::size_t n = 3;
    const Mat u = ref::random_unitary(8, 11);
    const QGate ry = gate(GateType::RY, {0}, {1.1});
    const QGate cnot = gate(GateType::CNOT, {0, 1});
    const QGate h = gate(GateType::H, {2});
    const QProg prog = prog_of({Oracle({0, 1, 2}, u), measure(0, 0), ry, cnot, h, measure(0, 1),
                                measure(1, 2), measure(2, 3)});

    // Reference: both outcomes of the first measurement, each carried on.
    std::map<std::string, double> probs;
    const Vec psi = u * zero_state(n);
    const Mat rest = gate_operator(n, h) * gate_operator(n, cnot) * gate_operator(n, ry);
    for (int m = 0; m < 2; ++m) {
        Vec branch = psi;
        for (Eigen::Index i = 0; i < branch.size(); ++i)
            if (int(i & 1) != m) branch[i] = 0;
        const Vec after = rest * branch;  // unnormalised: weight p_m
        for (const auto& [s, p] : pure_outcomes(after, {0, 1, 2}))
            probs[s + std::to_string(m)] += p;
    }
    CPUQVM<double> qvm;
    qvm.run(prog, 4000, NoiseModel());
    expect_counts_match(qvm.get_result().counts, probs, 4000);
}

TEST(CPUQVM, ConditionalProgramFollowsEachShotsBit) {
    internal::seed_thread_random_engines_for_testing(303);
    // Bit 0 is a fair coin; branch 0 (bit 0 set) flips qubit 1, the else branch
    // puts qubit 2 into |1>. So c2 c1 c0 is 011 or 100, each half the time.
    QProg prog = prog_of({gate(GateType::H, {0}), measure(0, 0)});
    prog.append(QProg::make_conditional({{{0}, false}, {{}, true}},
                                        {prog_of({gate(GateType::X, {1})}),
                                         prog_of({gate(GateType::X, {2})})}));
    prog.append(measure(1, 1));
    prog.append(measure(2, 2));
    CPUQVM<double> qvm;
    qvm.run(prog, 2000, NoiseModel());
    expect_counts_match(qvm.get_result().counts, {{"011", 0.5}, {"100", 0.5}}, 2000);
}

TEST(CPUQVM, LoopProgramFollowsItsBitAndStopsAtTheCap) {
    internal::seed_thread_random_engines_for_testing(404);
    // Start with bit 0 = 1; the body re-draws bit 0 by a fair coin and flips
    // qubit 1, so the body runs k times with probability 2^-k and qubit 1
    // ends at the parity of k: P(odd) = 2/3.
    const QProg body = prog_of({gate(GateType::H, {0}), measure(0, 0), gate(GateType::X, {1})});
    QProg prog = prog_of({gate(GateType::X, {0}), measure(0, 0)});
    prog.append(QProg::make_loop({0}, prog_of({gate(GateType::X, {0}), body})));
    prog.append(measure(1, 1));
    CPUQVM<double> qvm;
    qvm.run(prog, 3000, NoiseModel());
    expect_counts_match(qvm.get_result().counts, {{"10", 2.0 / 3}, {"00", 1.0 / 3}}, 3000);

    QProg endless = prog_of({gate(GateType::X, {0}), measure(0, 0)});
    endless.append(QProg::make_loop({0}, prog_of({measure(0, 0)})));
    expect_throw_text([&] { qvm.run(endless, 1, NoiseModel()); },
                      "Warrning: The loop body of qwhile node has been processed max_loop_times(10000).");
}

TEST(CPUQVM, GateErrorsReportTheirTexts) {
    CPUQVM<double> qvm;
    qvm.init_state(to_std(ref::random_state(3, 3)));
    const auto before = qvm.get_state();
    qvm.walk_state().control_stack = {2};
    QCircuit c;
    c.append(gate(GateType::X, {2}));
    expect_throw_text([&] { qvm.run_circuit(c); }, "Repeated qubit positions found.");
    EXPECT_EQ(qvm.get_state(), before);
    qvm.walk_state().control_stack.clear();
    // The gate's matrix is looked up before its targets are counted.
    expect_throw_text([&] { qvm.process_gate(QGate(GateType::H, {}, {})); }, "gate.qubits_num() == 0.");
    expect_throw_text([&] { qvm.process_gate(QGate()); }, "QGate::matrix() error gate identifier : 1");
    // A barrier changes nothing.
    qvm.process_gate(gate(GateType::BARRIER, {0, 1}));
    EXPECT_EQ(qvm.get_state(), before);
}

TEST(CPUQVM, StackedControlEqualToAGateControlIsPassedOnce) {
    constexpr std::size_t n = 4;
    const Vec psi = ref::random_state(n, 8);
    CPUQVM<double> qvm;
    qvm.init_state(to_std(psi));
    qvm.walk_state().control_stack = {3, 2};
    const QGate g = gate(GateType::RY, {0}, {0.9}, {3});
    qvm.process_gate(g);
    const Mat expected = ref::embed_controlled(n, {0}, {2, 3}, base_unitary(g));
    EXPECT_LT(ref::max_abs_diff(to_vec(qvm.get_state()), expected * psi), 1e-12);
}

TEST(CPUQVM, MeasurementNodesReadThroughTheirReadoutRows) {
    CPUQVM<double> qvm;
    const Vec one = Vec::Unit(4, 1);  // qubit 0 in |1>
    QMeasure m = measure(0, 4);

    // While every measurement is terminal, a measurement is only recorded.
    qvm.reset_walk_state(true);
    qvm.init_state(to_std(ref::random_state(2, 4)));
    const auto before = qvm.get_state();
    qvm.process_measure(m);
    EXPECT_EQ(qvm.get_state(), before);
    EXPECT_TRUE(qvm.get_result().cbit_values.empty());
    EXPECT_EQ(qvm.walk_state().measure_cbits, (std::vector<std::size_t>{4}));

    struct Case {
        const char* name;
        ReadoutMatrix rows;
        bool reported;  // for the true outcome 1
    };
    const std::vector<Case> cases = {
        {"identity rows", {{1, 0}, {0, 1}}, true},
        {"swapped rows", {{0, 1}, {1, 0}}, false},
    };
    qvm.set_measure_at_end(false);
    for (const Case& c : cases) {
        m.set_readout_matrix(c.rows);
        for (int draw = 0; draw < 20; ++draw) {
            qvm.init_state(to_std(one));
            qvm.process_measure(m);
            EXPECT_EQ(qvm.get_result().cbit_values.at(4), c.reported) << c.name;
            EXPECT_EQ(to_vec(qvm.get_state()), one) << c.name;  // the state keeps the true outcome
        }
    }
}

// Outcomes are drawn by relative weight on both paths when the state's norm is
// not 1: a scaled starting state, or a projector in the program.
TEST(CPUQVM, UnnormalisedStatesAreSampledByRelativeWeight) {
    internal::seed_thread_random_engines_for_testing(606);
    const auto on_both_paths = [](const std::vector<cd>& start, const QProg& prog,
                                  const std::map<std::string, double>& probs) {
        QProg per_shot = prog;
        per_shot.append(QProg::make_conditional({{{}, true}}, {QProg()}));
        for (const QProg* p : std::initializer_list<const QProg*>{&prog, &per_shot}) {
            SCOPED_TRACE(p == &prog ? "sampled" : "shot by shot");
            CPUQVM<double> qvm;
            if (!start.empty()) qvm.init_state(start);
            qvm.run(*p, 2000, NoiseModel());
            EXPECT_EQ(qvm.get_result().shots, 2000u);
            expect_counts_match(qvm.get_result().counts, probs, 2000);
        }
    };
    // Weights 0.1, 0.2, 0.3, 0.4 over qubits (0, 1), scaled by 3 and by 0.5.
    const QProg both = prog_of({measure(0, 0), measure(1, 1)});
    const std::map<std::string, double> probs = {
        {"00", 0.1}, {"01", 0.2}, {"10", 0.3}, {"11", 0.4}};
    for (double scale : {3.0, 0.5}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        std::vector<cd> start;
        for (double p : {0.1, 0.2, 0.3, 0.4}) start.push_back(scale * std::sqrt(p));
        on_both_paths(start, both, probs);
    }
    // H(0), H(1), P0(1): norm^2 1/2, qubit 0 still even.
    on_both_paths({},
                  prog_of({gate(GateType::H, {0}), gate(GateType::H, {1}),
                           gate(GateType::P0, {1}), measure(0, 0)}),
                  {{"0", 0.5}, {"1", 0.5}});
}

TEST(CPUQVM, SamplingRecordsEveryShotOfAStateWithImpossibleOutcomes) {
    CPUQVM<double> qvm;
    const QProg prog = prog_of({measure(0, 0)});
    qvm.init_state({std::sqrt(0.5), 0.0});  // outcome 1 cannot occur
    qvm.run(prog, 100, NoiseModel());
    EXPECT_EQ(qvm.get_result().counts, (std::unordered_map<std::string, std::size_t>{{"0", 100}}));

    qvm.init_state({0.0, 0.0});  // nothing can occur: no shot can be drawn
    qvm.run(prog, 0, NoiseModel());
    EXPECT_EQ(qvm.get_result().shots, 0u);
    expect_throw_text([&] { qvm.run(prog, 5, NoiseModel()); },
                      "the final state has no probability to sample.");
}

TEST(CPUQVM, KrausNodesOfAProgramNeedTheShotByShotFlagAndNoNoise) {
    const KrausOp channel({0}, {{1, 0, 0, 1}});
    NoiseModel readout;
    readout.set_readout_error({{0.9, 0.1}, {0.1, 0.9}});
    QProg per_shot = prog_of({gate(GateType::H, {0}), channel, measure(0, 0)});
    per_shot.set_run_per_shot(true);
    struct Case {
        const char* name;
        QProg prog;
        const NoiseModel* model;
        const char* error;
    };
    const NoiseModel none;
    const std::vector<Case> cases = {
        // The pre-processing pass meets it while every measurement is terminal.
        {"plain program", prog_of({gate(GateType::H, {0}), channel, measure(0, 0)}), &none,
         "invalid node."},
        {"plain program with noise", prog_of({channel, measure(0, 0)}), &readout, "invalid node."},
        // Noise insertion has no Kraus handler of its own.
        {"shot by shot with noise", per_shot, &readout, "must be implemented by subclass."},
        {"shot by shot", per_shot, &none, nullptr},
    };
    for (const Case& c : cases) {
        CPUQVM<double> qvm;
        if (c.error) {
            expect_throw_text([&] { qvm.run(c.prog, 10, *c.model); }, c.error);
        } else {
            qvm.run(c.prog, 10, *c.model);
            EXPECT_EQ(qvm.get_result().shots, 10u) << c.name;
        }
    }
}

TEST(CPUQVM, RefusesStatesThatCannotBeAllocated) {
    CPUQVM<double> qvm;
    for (std::uint64_t q : {63u, 50u}) {
        try {
            qvm.run(prog_of({gate(GateType::X, {q})}), 1, NoiseModel());
            ADD_FAILURE() << "qubit " << q;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("too many qubits to simulate", 0), 0u) << e.what();
        }
    }
    QCircuit c;
    c.append(gate(GateType::X, {0}));
    qvm.init_state(std::vector<std::complex<double>>(2));
    expect_throw_text([&] { qvm.run_circuit_with_state(c, std::vector<std::complex<double>>(4)); },
                      "the state holds fewer amplitudes than given: init_state first.");
}

TEST(CPUQVM, SixtyFourMeasurementsCannotBeSampled) {
    CPUQVM<double> qvm;
    QProg prog;
    for (std::uint64_t b = 0; b < 63; ++b) prog.append(measure(0, b));
    qvm.run(prog, 3, NoiseModel());  // 63 bits: fine
    EXPECT_EQ(qvm.get_result().counts.at(std::string(63, '0')), 3u);
    prog.append(measure(0, 63));
    expect_throw_text([&] { qvm.run(prog, 3, NoiseModel()); },
                      "too many measurements to sample: 64 (at most 63).");
}

TEST(CPUQVM, KrausNodeWithOneMatrixIsAppliedUnscaled) {
    // Shot by shot (the flag), so the Kraus node is walked, not pre-processed.
    const std::vector<std::complex<double>> half = {0.5, 0, 0, 0.5};  // column-major 0.5 I
    QProg prog = prog_of({gate(GateType::X, {0}), KrausOp({0}, {half})});
    prog.append(QProg::make_conditional({{{}, true}}, {QProg()}));
    CPUQVM<double> qvm;
    qvm.run(prog, 1, NoiseModel());
    EXPECT_LT(ref::max_abs_diff(to_vec(qvm.get_result().final_state), Vec::Unit(2, 1) * 0.5), 1e-15);

    QProg empty_channel = prog_of({KrausOp({0}, {})});
    empty_channel.append(QProg::make_conditional({{{}, true}}, {QProg()}));
    expect_throw_text([&] { qvm.run(empty_channel, 1, NoiseModel()); }, "Kraus operator list is empty.");
}

TEST(CPUQVM, KrausNodeOnQubitsThreeAndOneLeavesANormalisedBranch) {
    // Each shot ends in K_i psi / |K_i psi| for one i, with bit 0 of K_i being
    // qubit 1 (the smaller of the node's qubits), for the probabilities as for
    // the application.
    constexpr std::size_t n = 4;
    const Mat v = ref::random_unitary(16, 5).leftCols(4);
    const Mat prep = ref::random_unitary(4, 6);
    std::vector<Mat> ks;
    std::vector<KrausMatrix> flats;
    for (int i = 0; i < 4; ++i) {
        ks.push_back(v.block(4 * i, 0, 4, 4));
        flats.push_back(KrausMatrix(ks.back().data(), ks.back().data() + 16));
    }
    QProg prog = prog_of({Oracle({1, 3}, prep), gate(GateType::X, {0}), KrausOp({3, 1}, flats)});
    prog.append(QProg::make_conditional({{{}, true}}, {QProg()}));
    const Vec psi = ref::embed(n, {1, 3}, prep) * gate_operator(n, gate(GateType::X, {0})) * zero_state(n);

    CPUQVM<double> qvm;
    for (int shot = 0; shot < 20; ++shot) {
        qvm.run(prog, 1, NoiseModel());
        const Vec out = to_vec(qvm.get_result().final_state);
        EXPECT_NEAR(out.norm(), 1.0, 1e-12);
        double best = 1.0;
        for (const Mat& k : ks) {
            const Vec branch = ref::embed(n, {1, 3}, k) * psi;
            best = std::min(best, phase_free_distance(out, branch / branch.norm()));
        }
        EXPECT_LT(best, 1e-12);
    }
}

TEST(CPUQVM, KrausChoiceNeverTakesAnOperatorThatAnnihilatesTheState) {
    internal::seed_thread_random_engines_for_testing(505);
    // On |0>: the first operator has probability 1/2, the last annihilates the
    // state. Draws beyond 1/2 take the first operator again instead of
    // producing a zero state.
    const double r = std::sqrt(0.5);
    const KrausOp channel({0}, {{r, 0, 0, r}, {0, 0, 0, 1}});
    QProg prog = prog_of({channel});
    prog.append(QProg::make_conditional({{{}, true}}, {QProg()}));
    CPUQVM<double> qvm;
    for (int shot = 0; shot < 20; ++shot) {
        qvm.run(prog, 1, NoiseModel());
        EXPECT_LT(ref::max_abs_diff(to_vec(qvm.get_result().final_state), zero_state(1)), 1e-12);
    }
}

// The Kraus operator is drawn by relative weight, like a measurement outcome,
// when the state's norm is not 1: {sqrt(1/2) I, sqrt(1/2) X} on qubit 0 then
// leaves qubit 0 at 0 or 1 with even odds whatever the norm.
TEST(CPUQVM, KrausChoiceOnUnnormalisedStatesUsesRelativeWeights) {
    internal::seed_thread_random_engines_for_testing(707);
    const double r = std::sqrt(0.5);
    const KrausOp flip({0}, {{r, 0, 0, r}, {0, r, r, 0}});
    const auto per_shot = [&](std::initializer_list<ProgNode> nodes) {
        QProg prog = prog_of(nodes);
        prog.append(QProg::make_conditional({{{}, true}}, {QProg()}));
        return prog;
    };
    struct Case {
        const char* name;
        std::vector<cd> start;
        QProg prog;
    };
    const std::vector<Case> cases = {
        {"start of norm^2 1/4", {0.5, 0.0}, per_shot({flip, measure(0, 0)})},
        {"projector leaves norm^2 1/2", {},
         per_shot({gate(GateType::H, {1}), gate(GateType::P0, {1}), flip, measure(0, 0)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPUQVM<double> qvm;
        if (!c.start.empty()) qvm.init_state(c.start);
        qvm.run(c.prog, 2000, NoiseModel());
        expect_counts_match(qvm.get_result().counts, {{"0", 0.5}, {"1", 0.5}}, 2000);
    }
}
