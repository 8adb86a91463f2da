#pragma once
// Gradients of an expectation value by the adjoint method: one forward
// simulation, then one backward sweep over the circuit's segments (each ending
// at a variational gate) that undoes the state while carrying the
// operator-weighted state back with it.
#include <memory>
#include <vector>

#include "Hamiltonian/PauliOperator.h"
#include "Variational/OrmelTemplate.h"
#include "Variational/ParamExpression.h"
#include "Variational/Parameter.h"

namespace Tavro3 {

// One variational gate together with the fixed gates before it (and, for the
// last segment, the fixed gates after it).
struct AdjointSegment {
    // Copy of the variational gate's first angle; its chain rule carries the
    // segment's derivative into the Parameter's gradient slots.
    OMCParamSystem::ParamExpression expression;
    // The segment's gates in the order they act.
    OrmelTemplate circuit;
};

class AdjointDifferentiator {
public:
    AdjointDifferentiator() = default;
    AdjointDifferentiator(std::shared_ptr<OrmelTemplate> circuit,
                          std::shared_ptr<Parameter> parameter);

    // Rebuilds the segments from the template's present gates.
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
