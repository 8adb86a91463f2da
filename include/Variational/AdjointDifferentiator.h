#pragma once
// Gradients of an expectation value by the adjoint method: one forward
// simulation, then one backward sweep over the circuit's segments (each ending
// at a variational gate) that undoes the state while carrying the
// operator-weighted state back with it.
#include <cstddef>
#include <memory>
#include <vector>

#include "Hamiltonian/PauliOperator.h"
#include "Variational/OrmelTemplate.h"
#include "Variational/ParamExpression.h"
#include "Variational/Parameter.h"

namespace Tavro3 {

// One variational gate together with the fixed gates before it (and, for the
// last segment, the fixed gates after it): the template's gates [first, last),
// read in place, so that a request holds no copy of the template's gates.
struct AdjointSegment {
    // Copy of the variational gate's first angle; its chain rule carries the
    // segment's derivative into the Parameter's gradient slots.
    OMCParamSystem::ParamExpression expression;
    std::size_t first = 0;
    std::size_t last = 0;
};

// The forward pass runs through the simulator's run, which transpiles and
// fuses the circuit into dense blocks of up to 4 qubits, only from this many
// qubits on. Below, the state fits in a core's cache and the gates' own
// kernels, a few operations per amplitude, beat the dense blocks' 64
// multiply-adds per amplitude plus the transpiler's cost: a 4-layer gradient
// on 12 and 14 qubits took 0.65 of its time with the default thread count
// (0.73 and 0.96 on one thread) unfused; at 16 qubits the two were within 10%
// either way, and from 17 on one thread gained by fusing (0.85 of the time at
// 18 qubits).
inline constexpr std::size_t kForwardFusionQubits = 16;

// What a gradient request on `circuit` holds besides its two states, the
// operator's copies and its results: the segment list, the circuit of the
// longest segment while it is undone and, from kForwardFusionQubits qubits
// on, the expanded circuit and what the run that fuses it holds.
struct AdjointWork {
    double bytes = 0.0;
    std::size_t gates = 0;
    std::size_t segments = 0;
    std::size_t longest_segment = 0;
    bool expanded = false;  // whether the circuit is expanded and fused
};
AdjointWork adjoint_work(const OrmelTemplate& circuit);

class AdjointDifferentiator {
public:
    AdjointDifferentiator() = default;
    AdjointDifferentiator(std::shared_ptr<OrmelTemplate> circuit,
                          std::shared_ptr<Parameter> parameter);

    // Rebuilds the segments from the template's present gates; the template
    // must keep them unchanged until the gradients are computed.
    void split_circuit();

    // With the Parameter bound and the template split, its gradient slots zero
    // (as binding leaves them): sets every slot to d<H>/d(element) and, when
    // asked, adds <H> to the accumulated expectation.
    // Only the real parts of the coefficients of `op` enter, both for the
    // expectation and for the gradients.
    void compute_gradients(const PauliOperator& op, bool with_expectation);

    const std::vector<AdjointSegment>& segments() const { return m_segments; }

private:
    std::shared_ptr<OrmelTemplate> m_circuit;
    std::vector<AdjointSegment> m_segments;
    std::shared_ptr<Parameter> m_parameter;
};

}  // namespace Tavro3
