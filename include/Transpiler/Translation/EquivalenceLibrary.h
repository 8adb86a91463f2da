#pragma once
// The process-wide library of gate translation rules. Given basic (target) gate
// types, it plans for each other gate type an ordered list of stages that turn
// a gate of that type into basic gates; the caller applies the stages.
#include <map>
#include <unordered_map>
#include <vector>

#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Transpiler/Translation/GateTypeSet.h"

namespace Tavro3 {

// A rule turns one gate of its source type into gates of its declared targets.
// Rules keep no state; plain function pointers make two steps comparable.
using RuleFunction = std::vector<QGate> (*)(const QGate&);

struct EquivalenceRule {
    GateTypeSet targets;
    RuleFunction rule = nullptr;
};

// One stage of a plan: every gate of `gate_type` in a list is replaced by the
// rule's output, every other gate is copied.
struct TranslationStage {
    int gate_type = 0;
    RuleFunction rule = nullptr;
    std::vector<QGate> operator()(const std::vector<QGate>& gates) const;
};

// Source gate type -> its stages in order; types that need nothing are absent.
using TranslationPlan = std::unordered_map<int, std::vector<TranslationStage>>;

class EquivalenceLibrary {
public:
    struct Step {
        int gate_type = 0;
        RuleFunction rule = nullptr;
        bool operator==(const Step& other) const {
            return gate_type == other.gate_type && rule == other.rule;
        }
    };
    using InProgress = std::unordered_map<GateTypeSet, bool, GateTypeSetHash>;
    using Path = std::vector<Step>;

    // The library, built and filled with the built-in rules on first use.
    static EquivalenceLibrary& get_instance();

    void add_rule(int source_type, GateTypeSet targets, RuleFunction rule);
    TranslationPlan convert(const GateTypeSet& source_types, const std::vector<int>& target_types) const;
    bool search(const GateTypeSet& current, const GateTypeSet& targets, InProgress& in_progress,
                Path& path) const;
    // Rules ordered for the search: largest score first, ties in registration order.
    std::multimap<std::uint64_t, EquivalenceRule, std::greater<std::uint64_t>> rank_rules(
        const std::vector<EquivalenceRule>& rules, const GateTypeSet& targets) const;

    // Registers the built-in rules (defined with the rules themselves).
    void register_rules();

    EquivalenceLibrary(const EquivalenceLibrary&) = delete;
    EquivalenceLibrary& operator=(const EquivalenceLibrary&) = delete;

private:
    EquivalenceLibrary() = default;
    std::unordered_map<GateTypeSet, std::vector<EquivalenceRule>, GateTypeSetHash> m_rules;
};

}  // namespace Tavro3
