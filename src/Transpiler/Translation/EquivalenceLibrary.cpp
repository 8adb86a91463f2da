// Planning gate translations by a depth-first search over chains of rules.
#include "Transpiler/Translation/EquivalenceLibrary.h"

#include <stdexcept>

#include <fmt/format.h>

namespace Tavro3 {

// Rewrites a gate list for one stage. Each gate whose type equals gate_type is replaced, in place,
// by the gates its rule returns. Every other gate is copied unchanged, so a list with no matching
// gate comes back equal to the input.
std::vector<QGate> TranslationStage::operator()(const std::vector<QGate>& gates) const {
    std::vector<QGate> out;
    // Three slots per input gate is only a capacity hint; larger expansions just grow the vector.
    out.reserve(gates.size() * 3);
    for (const QGate& gate : gates) {
        if (static_cast<int>(gate.gate_type()) == gate_type) {
            for (QGate& g : rule(gate)) out.push_back(std::move(g));
        } else {
            out.push_back(gate);
        }
    }
    return out;
}

// The library is a function-local static, and register_rules runs once, from the initialiser of
// the second static, after the library object exists.
EquivalenceLibrary& EquivalenceLibrary::get_instance() {
    static EquivalenceLibrary library;
    // A throwing registration leaves this unset and reaches the caller.
    [[maybe_unused]] static const bool registered = (library.register_rules(), true);
    return library;
}

namespace {

// Built as the library loads (ProcessLocks.h): a child forked while another
// thread built it on first use would wait for ever for the building to end.
[[maybe_unused]] const EquivalenceLibrary& g_library_built = EquivalenceLibrary::get_instance();

}  // namespace

// Rules are keyed by a one-member set holding the source type, which is how search looks them up
// with GateTypeSet{e}. Several rules for one source keep their registration order.
void EquivalenceLibrary::add_rule(int source_type, GateTypeSet targets, RuleFunction rule) {
    m_rules[GateTypeSet{source_type}].push_back(EquivalenceRule{std::move(targets), rule});
}

// Scores a rule by which of its target types the caller accepts: 100 for each accepted CNOT, CP or
// CZ, and 1 for any other accepted type. Rules scoring 0 stay in the map, and std::greater puts
// the highest score first. With targets {CNOT, RZ}, a rule to {RZ, CNOT, H} scores 101 and one to
// {CNOT, P} scores 100.
std::multimap<std::uint64_t, EquivalenceRule, std::greater<std::uint64_t>> EquivalenceLibrary::rank_rules(
    const std::vector<EquivalenceRule>& rules, const GateTypeSet& targets) const {
    std::multimap<std::uint64_t, EquivalenceRule, std::greater<std::uint64_t>> ranked;
    for (const EquivalenceRule& r : rules) {
        std::uint64_t score = 0;
        for (int member : r.targets.members()) {
            if (!targets.contains(member)) continue;
            const bool two_qubit = member == GateType::CNOT || member == GateType::CP || member == GateType::CZ;
            score += two_qubit ? 100 : 1;
        }
        ranked.emplace(score, r);  // equal keys keep insertion order
    }
    return ranked;
}

// Depth-first search. It succeeds at once when every member of current is a target. Otherwise, for
// each non-target member, it tries that type's rules best-first, appending a Step and recursing
// into the rule's target set. in_progress marks sets on the recursion stack, so a rule leading
// back to one of them is skipped; this breaks cycles such as U3 to U4 to U3.
bool EquivalenceLibrary::search(const GateTypeSet& current, const GateTypeSet& targets,
                                InProgress& in_progress, Path& path) const {
    in_progress[current] = true;
    bool all_in = true;
    for (int e : current.members()) all_in = all_in && targets.contains(e);
    if (all_in) {
        in_progress[current] = false;
        return true;
    }
    bool ok = true;
    for (int e : current.members()) {
        bool done = targets.contains(e);
        if (!done) {
            const auto found = m_rules.find(GateTypeSet{e});
            // A type with no registered rule throws immediately, even deep in the recursion,
            // instead of letting the caller try another rule.
            if (found == m_rules.end())
                throw std::runtime_error(fmt::format(
                    "EquivalenceLibrary: gate cannot be converted to target basic gates. gate={}, "
                    "target_gates_size={}.",
                    gate_type_label(e), targets.size()));
            // Steps pushed by a failed rule, including those from its recursion, are cut back to
            // this length before the next rule is tried.
            const std::size_t mark = path.size();
            for (const auto& [score, r] : rank_rules(found->second, targets)) {
                (void)score;
                const auto progress = in_progress.find(r.targets);
                if (progress != in_progress.end() && progress->second) continue;
                path.push_back(Step{e, r.rule});
                if (search(r.targets, targets, in_progress, path)) {
                    done = true;
                    break;
                }
                path.resize(mark);
            }
        }
        // One member failing does not stop the others from being tried, but the whole set then
        // reports failure.
        ok = ok && done;
    }
    // Clearing the mark on return lets the same set be explored again from another branch.
    in_progress[current] = false;
    return ok;
}

// Each source type is searched separately with fresh state and gets its own stage list. Duplicate
// target types collapse through insert, and a source with no chain throws.
TranslationPlan EquivalenceLibrary::convert(const GateTypeSet& source_types,
                                            const std::vector<int>& target_types) const {
    GateTypeSet targets;
    for (int t : target_types) targets.insert(t);
    TranslationPlan plan;
    for (int s : source_types.members()) {
        InProgress in_progress;
        Path path;
        if (!search(GateTypeSet{s}, targets, in_progress, path))
            throw std::runtime_error(fmt::format(
                "EquivalenceLibrary: cannot convert source gate to target basic gates. source_gate={}, "
                "target_gates_size={}.",
                gate_type_label(s), target_types.size()));
        // Keep only the last occurrence of each step: a type's stage must run
        // after every stage that produces it.
        std::vector<bool> drop(path.size(), false);
        // Walks i from the last step down to index 1 and drops every earlier step equal to a kept
        // one. For a path [A, B, A], i=2 drops index 0, leaving [B, A].
        for (std::size_t i = path.size(); i-- > 1;) {
            if (drop[i]) continue;
            for (std::size_t j = 0; j < i; ++j)
                if (path[j] == path[i]) drop[j] = true;
        }
        // The surviving steps become stages in path order, so plan[s] lists them in the order they
        // must run.
        for (std::size_t i = 0; i < path.size(); ++i)
            if (!drop[i]) plan[s].push_back(TranslationStage{path[i].gate_type, path[i].rule});
    }
    return plan;
}

}  // namespace Tavro3
