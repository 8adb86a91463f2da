/*
 * OutcomeWalker::distribution starts one path in the all-zero state, passes it to run, and adds up
 * the weights of the finished paths under the chosen classical bits. run gathers consecutive gates
 * into one pending circuit that it applies to every live path before any other node. measure
 * splits each path in two, and child programs, conditionals and loops recurse on each path and
 * append what they finish to an output list. Paths share no state: each carries its own
 * amplitudes, bit values and weight. expect_same_distribution then compares two such maps reading
 * by reading.
 */
#pragma once
// The exact distribution of a program's classical bits over every path its
// measurements, conditions and loops can take: the CPU simulator applies the
// gates, and every measurement splits a path into its two outcomes, weighted
// by their probabilities. Loops are followed up to a fixed number of rounds,
// so two programs that branch alike lose the same weight to that cap.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"

namespace flowtest {

using Tavro3::ProgNode;
using Tavro3::QProg;
using Amplitudes = std::vector<std::complex<double>>;
using Distribution = std::map<std::string, double>;

// state holds 2^qubits amplitudes, bits maps a classical bit index to the last outcome written to
// it, and weight is the product of the probabilities of the outcomes taken so far.
struct Path {
    Amplitudes state;
    std::map<std::uint64_t, int> bits;
    double weight = 1.0;
};

class OutcomeWalker {
public:
    OutcomeWalker(std::size_t loop_cap) : m_loop_cap(loop_cap) {}

    // The bits of `cbits` (read 0 when never written), as a string with the
    // first bit leftmost, mapped to the total weight of the paths reading so.
    Distribution distribution(const QProg& prog, std::size_t qubits, const std::vector<std::uint64_t>& cbits) {
        Path start;
        // The vector has one amplitude per basis state, so qubits must stay below the bit width of
        // size_t for the shift to be defined.
        start.state.assign(std::size_t(1) << qubits, 0.0);
        start.state[0] = 1.0;
        std::vector<Path> ends;
        run(prog, start, ends);
        Distribution d;
        for (const Path& p : ends) {
            std::string key;
            // One character per requested bit, in the order given: for cbits {2, 0} with bit 2
            // measured as 1 and bit 0 never written, the key is "10".
            for (std::uint64_t c : cbits) key += char('0' + bit(p, c));
            // Different paths that read alike add their weights under one key.
            d[key] += p.weight;
        }
        return d;
    }

private:
    static int bit(const Path& p, std::uint64_t c) {
        const auto it = p.bits.find(c);
        return it == p.bits.end() ? 0 : it->second;
    }

    // An empty list counts as all set, so a condition with no bits always holds.
    static bool all_set(const Path& p, const std::vector<std::uint64_t>& cbits) {
        for (std::uint64_t c : cbits)
            if (!bit(p, c)) return false;
        return true;
    }

    // A fresh simulator is seeded with this path's amplitudes for each batch of gates, so no
    // simulator state carries over between paths or batches.
    void apply(Path& p, const Tavro3::QCircuit& gates) {
        Tavro3::CPUQVM<double> qvm;
        qvm.init_state(p.state);
        const auto& state = qvm.run_circuit(gates);
        p.state.assign(state.begin(), state.end());
    }

    static void measure(std::vector<Path>& paths, const Tavro3::QMeasure& m) {
        std::vector<Path> next;
        const std::size_t mask = std::size_t(1) << m.qubit();
        for (const Path& p : paths) {
            double one = 0;
            for (std::size_t i = 0; i < p.state.size(); ++i)
                if (i & mask) one += std::norm(p.state[i]);
            for (int outcome = 0; outcome < 2; ++outcome) {
                const double prob = outcome ? one : 1.0 - one;
                // An outcome whose probability is below 1e-13 makes no path, so a measurement with
                // a certain result keeps one path rather than two. The kept amplitudes are divided
                // by sqrt(prob) to restore unit norm.
                if (prob < 1e-13) continue;
                Path q = p;
                for (std::size_t i = 0; i < q.state.size(); ++i)
                    q.state[i] = (bool(i & mask) == bool(outcome)) ? q.state[i] / std::sqrt(prob) : 0.0;
                q.weight *= prob;
                // A later measurement into the same bit overwrites the earlier outcome.
                q.bits[m.cbit().index] = outcome;
                next.push_back(std::move(q));
            }
        }
        paths = std::move(next);
    }

    void run(const QProg& prog, const Path& start, std::vector<Path>& out) {
        // The first branch that is an else, or whose bits are all set, runs its own node
        // nodes()[i]. If none matches, the path leaves unchanged.
        if (prog.kind() == Tavro3::PROG_CONDITIONAL) {
            const auto& branches = prog.branch_exps();
            for (std::size_t i = 0; i < branches.size(); ++i)
                if (branches[i].is_else || all_set(start, branches[i].cbits))
                    return run(std::get<QProg>(prog.nodes()[i]), start, out);
            out.push_back(start);
            return;
        }
        if (prog.kind() == Tavro3::PROG_LOOP) return loop(prog, start, out, 0);
        std::vector<Path> paths{start};
        Tavro3::QCircuit pending;
        // An empty batch is skipped, and pending is reset after use so that no gate is applied
        // twice.
        const auto flush = [&] {
            if (pending.expanded_gates(false).empty()) return;
            for (Path& p : paths) apply(p, pending);
            pending = Tavro3::QCircuit();
        };
        for (const ProgNode& node : prog.expanded_nodes()) {
            if (const auto* g = std::get_if<Tavro3::QGate>(&node)) {
                pending.append(*g);
                continue;
            }
            // Gates queued before a measurement or child program must reach the state first, or
            // they would act after it.
            flush();
            if (const auto* m = std::get_if<Tavro3::QMeasure>(&node)) {
                measure(paths, *m);
            } else if (const auto* child = std::get_if<QProg>(&node)) {
                std::vector<Path> next;
                for (const Path& p : paths) run(*child, p, next);
                paths = std::move(next);
            }
        }
        flush();
        out.insert(out.end(), paths.begin(), paths.end());
    }

    void loop(const QProg& prog, const Path& p, std::vector<Path>& out, std::size_t round) {
        // With no condition the list is empty and all_set holds, so the loop runs until the cap.
        const std::vector<std::uint64_t> condition = prog.loop_condition().value_or(std::vector<std::uint64_t>{});
        if (prog.nodes().empty() || !all_set(p, condition)) {
            out.push_back(p);
            return;
        }
        // At the cap the path is dropped, not added to out, so its weight is missing from the
        // distribution.
        if (round == m_loop_cap) return;
        std::vector<Path> after;
        run(std::get<QProg>(prog.nodes().front()), p, after);
        // Each path that comes out of the body checks the condition again, one round later.
        for (const Path& q : after) loop(prog, q, out, round + 1);
    }

    std::size_t m_loop_cap;
};

// Both distributions give every reading the same weight, to 1e-9.
inline void expect_same_distribution(const Distribution& a, const Distribution& b,
                                     const std::string& where) {
    // The union of keys is compared, and a reading absent from one map counts as weight 0 there.
    std::set<std::string> keys;
    for (const auto& [k, v] : a) keys.insert(k);
    for (const auto& [k, v] : b) keys.insert(k);
    for (const std::string& k : keys) {
        const double x = a.count(k) ? a.at(k) : 0.0, y = b.count(k) ? b.at(k) : 0.0;
        EXPECT_NEAR(x, y, 1e-9) << where << " bits " << k;
    }
}

}  // namespace flowtest
