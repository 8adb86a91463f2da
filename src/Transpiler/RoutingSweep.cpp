// One routing sweep: two-qubit gates are executed in dependency order as soon
// as their qubits sit on coupled physical qubits; otherwise the best-scoring
// SWAP is inserted, and a release valve walks the front pairs together when
// SWAPs stop making progress.
#include <algorithm>
#include <cmath>
#include <functional>
#include <queue>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "Core/QuantumMachine/RandomEngine.h"
#include "Core/QuantumCircuit/Cancellation.h"
#include "Transpiler/RoutingPass.h"

namespace Tavro3 {

// For each logical qubit, lists its two-qubit gates in record order as (gate index, partner)
// pairs, sized to the largest qubit seen plus one; the front of a list is the qubit's next pending
// two-qubit gate. Records (0,1,gate 2) and (1,3,gate 5) give lists[1] = [(2,0),(5,3)].
PartnerLists build_partner_lists(const std::vector<TwoQubitRecord>& records) {
    PartnerLists lists;
    for (const TwoQubitRecord& r : records) {
        const std::size_t need = std::max(r.first, r.second) + 1;
        if (lists.size() < need) lists.resize(need);
        lists[r.first].emplace_back(std::int32_t(r.gate), std::int32_t(r.second));
        lists[r.second].emplace_back(std::int32_t(r.gate), std::int32_t(r.first));
    }
    return lists;
}

// Collects one-qubit operations per qubit until that qubit's next two-qubit gate, which takes them
// all: for [H on 0, X on 0, CX on 0 and 1], gate 2 gets {0,1}. Operations with no later two-qubit
// gate on their qubit stay unattached, and barriers, with empty lists, are ignored.
std::vector<std::vector<std::uint64_t>> attach_single_qubit_gates(const GateQubitLists& gate_qubits) {
    std::vector<std::vector<std::uint64_t>> attached(gate_qubits.size());
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> pending;
    for (std::size_t k = 0; k < gate_qubits.size(); ++k) {
        const auto& qs = gate_qubits[k];
        if (qs.size() == 1) {
            pending[qs[0]].push_back(k);
        } else if (qs.size() == 2) {
            for (std::uint64_t q : qs) {
                auto it = pending.find(q);
                if (it == pending.end()) continue;
                attached[k].insert(attached[k].end(), it->second.begin(), it->second.end());
                pending.erase(it);
            }
        }
    }
    return attached;
}

// Unit-weight Dijkstra over the pairs at distance 1 in the table, scanning all n vertices for each
// popped node; the path includes both ends, is [from] when from equals to, and is empty for an
// index out of range or an unreachable target.
std::vector<std::int32_t> shortest_path(const std::vector<std::vector<std::int32_t>>& distances,
                                        std::int32_t from, std::int32_t to) {
    const auto n = std::int32_t(distances.size());
    if (from < 0 || to < 0 || from >= n || to >= n) return {};
    constexpr std::int64_t kInf = std::numeric_limits<std::int64_t>::max();
    std::vector<std::int64_t> best(n, kInf);
    std::vector<std::int32_t> previous(n, -1);
    using Entry = std::pair<std::int64_t, std::int32_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
    best[from] = 0;
    heap.emplace(0, from);
    while (!heap.empty()) {
        const auto [d, u] = heap.top();
        heap.pop();
        // A heap entry made stale by a later improvement is skipped.
        if (d > best[u]) continue;
        for (std::int32_t v = 0; v < n; ++v) {
            if (v == u || distances[u][v] != 1) continue;
            if (d + 1 < best[v]) {
                best[v] = d + 1;
                previous[v] = u;
                heap.emplace(d + 1, v);
            }
        }
    }
    if (best[to] == kInf) return {};
    std::vector<std::int32_t> path;
    for (std::int32_t v = to; v != -1; v = previous[v]) path.push_back(v);
    std::reverse(path.begin(), path.end());
    return path;
}

// Maps targets and controls separately through places, keeping their roles; a qubit outside places
// or still at -1 throws.
QGate remap_gate(const QGate& gate, const std::vector<std::int32_t>& places) {
    auto mapped = [&](QubitVector qs) {
        for (Qubit& q : qs) {
            if (q >= places.size() || places[q] < 0)
                throw std::runtime_error(fmt::format("RoutingPass: qubit {} of gate {} has no place on the chip.", q,
                                                     gate.name()));
            q = Qubit(places[q]);
        }
        return qs;
    };
    QGate out(gate);
    out.set_qubits(mapped(gate.target_qubits()), mapped(gate.control_qubits()));
    return out;
}

namespace {

// A front-layer gate whose two qubits have both reached it.
struct FrontEntry {
    std::int32_t a, b;  // logical qubits (partner, then the qubit that completed it)
    std::int32_t gate;
};

// A SWAP of physical qubits p and n with its score; the lower score wins.
struct Candidate {
    std::int32_t p, n;
    double score;
};

// The mutable state of one sweep over physical and logical qubits.
class SweepState {
public:
    // Copies the layout into places and occupant; dist refers to the topology's table, which must
    // outlive the state.
    SweepState(const ChipTopology& topology, std::unordered_map<int, int>& layout)
        : dist(topology.distances), m_count(std::int32_t(topology.distances.size())) {
        for (const auto& [logical, physical] : layout) set_place(logical, physical);
    }

    // -1 for a negative label or for one never placed.
    std::int32_t place(std::int64_t logical) const {
        return logical >= 0 && std::size_t(logical) < places.size() ? places[logical] : -1;
    }

    // Distance between physical qubits; the no-path value outside the table.
    std::int64_t d(std::int32_t x, std::int32_t y) const {
        if (x < 0 || y < 0 || x >= m_count || y >= m_count) return ChipTopology::kNoPath;
        return dist[x][y];
    }

    // Swaps whatever the two physical qubits hold; when only one is occupied, its logical qubit
    // moves and the other end becomes empty. Both entries are erased first so that an empty end
    // keeps no stale occupant.
    void exchange(std::int32_t p, std::int32_t n) {
        const auto op = occupant.find(p), on = occupant.find(n);
        const bool has_p = op != occupant.end(), has_n = on != occupant.end();
        const std::int32_t lp = has_p ? op->second : -1, ln = has_n ? on->second : -1;
        occupant.erase(p);
        occupant.erase(n);
        if (has_p) set_place(lp, n);
        if (has_n) set_place(ln, p);
    }

    // Grows places with -1 as needed; it does not clear the physical qubit the logical one held
    // before, so callers must erase that entry, as exchange does.
    void set_place(std::int32_t logical, std::int32_t physical) {
        if (std::size_t(logical) >= places.size()) places.resize(std::size_t(logical) + 1, -1);
        places[logical] = physical;
        occupant[physical] = logical;
    }

    const std::vector<std::vector<std::int32_t>>& dist;
    std::vector<std::int32_t> places;  // logical -> physical, -1 when unplaced
    std::unordered_map<std::int32_t, std::int32_t> occupant;

private:
    std::int32_t m_count;
};

// Measurements that write a classical bit written before in the same gate
// list must come out after that earlier write, although the attach rule
// emits each one-qubit operation only with its next two-qubit gate (or at the
// end). Such a measurement pulls the earlier write out first, together with
// the one-qubit operations before it on its qubit; a two-qubit gate whose
// attached measurements would need an earlier write that cannot be pulled yet
// (its qubit still waits for a two-qubit gate) waits outside the front layer.
class WriteOrder {
public:
    // Without `enabled` (a sweep that emits nothing) it tracks nothing.
    WriteOrder(const std::vector<QGate>& gates, const GateQubitLists& gate_qubits, bool enabled) {
        // When disabled the vectors stay empty, so only mark_executed, which checks the size, may
        // be called.
        if (!enabled) return;
        const std::size_t n = gates.size();
        m_prev_write.assign(n, -1);
        m_prev_two.assign(n, -1);
        m_prev_one.assign(n, -1);
        m_emitted.assign(n, 0);
        m_executed.assign(n, 0);
        m_seen.assign(n, 0);
        std::unordered_map<std::uint64_t, std::int64_t> last_write, last_two, last_one;
        for (std::size_t k = 0; k < n; ++k) {
            const auto& qs = gate_qubits[k];
            // A two-qubit gate ends the current stretch on each of its qubits, so m_prev_one links
            // only operations since that gate.
            if (qs.size() == 2) {
                for (std::uint64_t q : qs) {
                    last_two[q] = std::int64_t(k);
                    last_one.erase(q);
                }
                continue;
            }
            if (qs.size() != 1) continue;
            const std::uint64_t q = qs[0];
            if (const auto two = last_two.find(q); two != last_two.end()) m_prev_two[k] = two->second;
            if (const auto one = last_one.find(q); one != last_one.end()) m_prev_one[k] = one->second;
            last_one[q] = std::int64_t(k);
            // Only measurements with a parameter count as writes; the first parameter names the
            // classical bit.
            if (gates[k].gate_type() != GateType::Measure || gates[k].parameters().empty()) continue;
            const auto bit = static_cast<std::uint64_t>(gates[k].parameters().front());
            const auto [it, fresh] = last_write.emplace(bit, std::int64_t(k));
            // A repeated write to a bit links to the previous one and turns ordering on; the first
            // write of each bit links to nothing.
            if (!fresh) {
                m_prev_write[k] = it->second;
                it->second = std::int64_t(k);
                m_active = true;
            }
        }
    }

    // Whether some bit is written twice; without that nothing ever waits.
    bool active() const { return m_active; }
    bool emitted(std::size_t k) const { return m_emitted[k] != 0; }
    void mark_executed(std::size_t k) {
        if (k < m_executed.size()) m_executed[k] = 1;
    }

    // Whether the one-qubit operation k and everything it must follow
    // (earlier operations on its qubit since its last two-qubit gate, the
    // earlier write of its bit, and theirs) can come out now.
    bool can_emit(std::size_t k) {
        // A new stamp marks this search's visits without clearing m_seen; an operation already
        // emitted ends its branch.
        ++m_stamp;
        std::vector<std::int64_t> stack{std::int64_t(k)};
        while (!stack.empty()) {
            const auto t = std::size_t(stack.back());
            stack.pop_back();
            if (m_emitted[t] || m_seen[t] == m_stamp) continue;
            m_seen[t] = m_stamp;
            // A predecessor still waiting for its two-qubit gate blocks the whole chain.
            if (m_prev_two[t] >= 0 && !m_executed[std::size_t(m_prev_two[t])]) return false;
            if (m_prev_one[t] >= 0) stack.push_back(m_prev_one[t]);
            if (m_prev_write[t] >= 0) stack.push_back(m_prev_write[t]);
        }
        return true;
    }

    // Emits k after everything it must follow; can_emit(k) must hold.
    template <class Emit>
    void emit(std::size_t k, Emit&& emit_gate) {
        // Depth first, an operation leaves the stack only once its predecessor on the qubit and
        // its earlier write have been emitted: if measurement k into bit 0 follows measurement j
        // into bit 0 on another qubit, j and the operations before it on that qubit come out
        // first.
        std::vector<std::int64_t> stack{std::int64_t(k)};
        while (!stack.empty()) {
            const auto t = std::size_t(stack.back());
            if (m_emitted[t]) {
                stack.pop_back();
                continue;
            }
            if (m_prev_one[t] >= 0 && !m_emitted[std::size_t(m_prev_one[t])]) {
                stack.push_back(m_prev_one[t]);
                continue;
            }
            if (m_prev_write[t] >= 0 && !m_emitted[std::size_t(m_prev_write[t])]) {
                stack.push_back(m_prev_write[t]);
                continue;
            }
            emit_gate(t);
            m_emitted[t] = 1;
            stack.pop_back();
        }
    }

private:
    std::vector<std::int64_t> m_prev_write;  // the earlier measurement into the same bit
    std::vector<std::int64_t> m_prev_two;    // the last two-qubit gate on the qubit before
    std::vector<std::int64_t> m_prev_one;    // the one-qubit operation before, since that gate
    std::vector<char> m_emitted, m_executed;
    std::vector<std::uint32_t> m_seen;
    std::uint32_t m_stamp = 0;
    bool m_active = false;
};

}  // namespace

// Works on a copy of the layout and writes the final placement back at the end; with layout_only
// nothing is appended to out, but SWAPs still move qubits, so the sweep only refines the layout.
void RoutingPass::sweep(DAGQCircuit& out, const std::vector<QGate>& gates, const GateQubitLists& gate_qubits,
                        const std::vector<std::uint64_t>& circuit_qubits,
                        const std::vector<std::int32_t>& spare_labels, PartnerLists partners,
                        std::set<std::size_t> one_qubit_gates, const ChipTopology& topology,
                        std::unordered_map<int, int>& layout_arg, const std::atomic<bool>& stop,
                        const std::string& method, bool layout_only) const {
    std::unordered_map<int, int> layout = layout_arg;
    // An empty layout gets a random one: the circuit qubits in order onto a shuffled topology
    // path.
    if (layout.empty()) {
        std::vector<std::int64_t> path = topology.topology_path;
        std::shuffle(path.begin(), path.end(), transpiler_random_engine());
        for (std::size_t i = 0; i < circuit_qubits.size() && i < path.size(); ++i)
            layout[int(circuit_qubits[i])] = int(path[i]);
    }
    // Every unoccupied physical qubit gets a logical label of its own: the spare
    // labels first, then fresh numbers above every label in use.
    {
        std::set<int> occupied, labels;
        for (const auto& [logical, physical] : layout) {
            occupied.insert(physical);
            labels.insert(logical);
        }
        for (std::uint64_t q : circuit_qubits) labels.insert(int(q));
        std::size_t next_spare = 0;
        // Fresh labels start one above the largest label in the layout or the circuit; with labels
        // {0,1,2}, no spare labels and two unoccupied physical qubits, those two get labels 3 and
        // 4.
        int fresh = labels.empty() ? 0 : *labels.rbegin() + 1;
        for (std::int32_t physical : topology.physical_qubits) {
            if (occupied.count(physical)) continue;
            int label = -1;
            while (next_spare < spare_labels.size() && label < 0) {
                const int candidate = spare_labels[next_spare++];
                if (!labels.count(candidate)) label = candidate;
            }
            if (label < 0) label = fresh++;
            labels.insert(label);
            layout[label] = physical;
        }
    }

    const std::vector<std::vector<std::uint64_t>> attached =
        layout_only ? std::vector<std::vector<std::uint64_t>>{} : attach_single_qubit_gates(gate_qubits);
    // The last element of physical_qubits is taken as the largest; phys_count is that plus one, or
    // 0 for an empty chip.
    const std::int32_t max_physical = topology.physical_qubits.empty() ? -1 : *topology.physical_qubits.rbegin();
    const std::size_t phys_count = std::size_t(std::max<std::int32_t>(max_physical + 1, 0));
    // A SWAP penalty per physical qubit, reset to 1.0 every few SWAPs and by the release valve.
    std::vector<double> decay(phys_count, 1.0);
    // Counts how many of a gate's two qubits have it at the front of their partner lists.
    std::vector<std::int32_t> arrivals(gates.size(), 0);

    WriteOrder order(gates, gate_qubits, !layout_only);
    const bool ordered_writes = !layout_only && order.active();
    // Whether every attached operation of the gate can come out before it.
    auto ready = [&](std::int32_t gate) {
        // Without repeated writes every gate is ready at once.
        if (!ordered_writes) return true;
        for (std::uint64_t k : attached[std::size_t(gate)])
            if (!order.emitted(k) && !order.can_emit(k)) return false;
        return true;
    };

    std::vector<FrontEntry> front, waiting;
    // Registers that qubit has reached its next two-qubit gate; the second arrival moves the gate
    // into the front layer, or into waiting when its attached operations cannot come out yet, and
    // pops it from both qubits' lists so that each qubit moves on to its next gate.
    auto arrive = [&](std::int32_t qubit) {
        if (std::size_t(qubit) >= partners.size() || partners[qubit].empty()) return;
        const auto [gate, partner] = partners[qubit].front();
        if (++arrivals[gate] != 2) return;
        (ready(gate) ? front : waiting).push_back({partner, qubit, gate});
        for (std::uint64_t q : gate_qubits[gate])
            if (q < partners.size() && !partners[q].empty() && partners[q].front().first == gate)
                partners[q].pop_front();
    };
    // Every qubit arrives once at its first gate, which seeds the front layer.
    for (std::size_t n = 0; n < partners.size(); ++n) arrive(std::int32_t(n));

    SweepState state(topology, layout);
    // Decay and lookahead raise the penalty of swapped qubits by 0.001 per SWAP; other methods
    // lower it by the same amount.
    const double delta = (method == "decay" || method == "lookahead") ? 0.001 : -0.001;
    const bool look_ahead = method == "decay" || method == "lookahead";
    std::uint64_t swaps_since_reset = 0, swaps_since_exec = 0;
    // The number of circuit qubits bounds the fruitless SWAPs allowed before the release valve,
    // and sizes the record of them.
    const std::size_t g = circuit_qubits.size();
    std::vector<std::pair<std::int32_t, std::int32_t>> swap_record(g);

    auto emit = [&](const QGate& gate) { out.append_gate(remap_gate(gate, state.places)); };
    auto emit_one_qubit = [&](std::size_t k) {
        order.emit(k, [&](std::size_t t) {
            emit(gates[t]);
            one_qubit_gates.erase(t);
        });
    };
    auto exchange = [&](std::int32_t p, std::int32_t n, bool emit_swap) {
        state.exchange(p, n);
        if (emit_swap) out.append_gate(SWAP(Qubit(p), Qubit(n)));
    };
    auto front_name = [&](const FrontEntry& e) { return gates[e.gate].name(); };

    std::vector<std::int32_t> front_partner(phys_count, -1);
    std::vector<std::vector<std::int32_t>> extended(phys_count);
    // Each round either executes at least one front gate or adds one SWAP; the loop ends once the
    // front layer is empty.
    while (!front.empty()) {
        if (stop.load()) return;
        check_cancelled();  // a sweep on the calling thread (given layout, or no thread fits)
        // Execute every front gate whose qubits are coupled.
        std::vector<std::int32_t> done_qubits;
        std::vector<FrontEntry> kept;
        for (const FrontEntry& e : front) {
            // A pair is coupled when its physical distance is 1.
            if (state.d(state.place(e.b), state.place(e.a)) != 1) {
                kept.push_back(e);
                continue;
            }
            // Executing a gate resets the count of fruitless SWAPs.
            swaps_since_exec = 0;
            if (!layout_only) {
                // Attached operations go out before their gate, in the order-aware way when some
                // bit is written twice.
                for (std::uint64_t k : attached[e.gate])
                    if (ordered_writes)
                        emit_one_qubit(k);
                    else {
                        emit(gates[k]);
                        one_qubit_gates.erase(k);
                    }
                emit(gates[e.gate]);
                order.mark_executed(std::size_t(e.gate));
            }
            done_qubits.push_back(e.b);
            done_qubits.push_back(e.a);
        }
        // After any execution the freed qubits arrive at their next gates and the waiting gates
        // are rechecked, before another SWAP is considered.
        if (!done_qubits.empty()) {
            front = std::move(kept);
            for (std::int32_t t : done_qubits) arrive(t);
            if (!waiting.empty()) {
                std::vector<FrontEntry> still;
                for (const FrontEntry& e : waiting) (ready(e.gate) ? front : still).push_back(e);
                waiting = std::move(still);
            }
            continue;
        }

        // No progress: choose one SWAP. Logical qubits stay in their component,
        // so a pair split over two components can never be routed.
        for (const FrontEntry& e : front) {
            const std::int32_t pa = state.place(e.a), pb = state.place(e.b);
            if (pa < 0 || pb < 0 || state.d(pb, pa) >= ChipTopology::kNoPath)
                throw std::runtime_error(fmt::format(
                    "RoutingPass: gate {} on qubits {} and {} cannot be routed: its qubits lie in different "
                    "components of the topology or have no place on it.",
                    front_name(e), e.a, e.b));
        }
        // front_partner maps each physical qubit of a front pair to the physical qubit of its
        // partner, and holds -1 elsewhere.
        std::fill(front_partner.begin(), front_partner.end(), -1);
        for (auto& list : extended) list.clear();
        for (const FrontEntry& e : front) {
            const std::int32_t pa = state.place(e.a), pb = state.place(e.b);
            if (std::size_t(pb) < phys_count) front_partner[pb] = pa;
            if (std::size_t(pa) < phys_count) front_partner[pa] = pb;
        }
        auto fp = [&](std::int32_t x) { return std::size_t(x) < phys_count ? front_partner[x] : -1; };
        std::int64_t front_sum = 0;
        // front_sum totals the current distances of the front pairs.
        if (look_ahead)
            for (const FrontEntry& e : front) front_sum += state.d(state.place(e.b), state.place(e.a));

        // The look-ahead set: the next two-qubit gates of the front qubits.
        std::int64_t ext_count = 0, ext_half = 0;
        // Round robin over the qubits that sit in a front pair and still have gates, one gate per
        // qubit per round, up to 20 entries; a gate reached from both its qubits may be counted
        // twice. ext_half is half the summed distances, truncated.
        if (look_ahead) {
            std::vector<std::list<std::pair<std::int32_t, std::int32_t>>::const_iterator> cursor;
            std::vector<std::int32_t> active;
            for (std::size_t i = 0; i < partners.size(); ++i) {
                cursor.push_back(partners[i].cbegin());
                if (!partners[i].empty() && fp(state.place(std::int64_t(i))) != -1) active.push_back(std::int32_t(i));
            }
            std::int64_t sum = 0;
            for (;;) {
                bool added = false;
                for (std::int32_t i : active) {
                    if (cursor[i] == partners[i].cend()) continue;
                    const std::int32_t u = state.place(cursor[i]->second), v = state.place(i);
                    if (std::size_t(u) < phys_count && std::size_t(v) < phys_count) {
                        extended[u].push_back(v);
                        extended[v].push_back(u);
                        const std::int64_t duv = state.d(u, v);
                        if (duv < ChipTopology::kNoPath) sum += duv;
                    }
                    ++cursor[i];
                    ++ext_count;
                    added = true;
                }
                if (!added || ext_count >= 20) break;
            }
            ext_half = std::int64_t(double(sum) * 0.5);
        }

        // The change in front distance if p and n swap: with front qubits on physical 0 and 3 at
        // distance 3, swapping 0 with 1 where d(1,3) is 2 gives -1.
        auto delta_of = [&](std::int32_t p, std::int32_t n) {
            std::int64_t dd = 0;
            if (fp(p) != -1) dd += state.d(n, fp(p)) - state.d(p, fp(p));
            if (fp(n) != -1) dd += state.d(p, fp(n)) - state.d(n, fp(n));
            return dd;
        };
        // The average front distance after the SWAP plus 0.1 times the average look-ahead distance
        // after it, each divided by its count when that is non-zero.
        auto lookahead_cost = [&](std::int32_t p, std::int32_t n, std::int64_t dd) {
            const double f = double(front.size());
            const double front_term = f > 0 ? double(front_sum + dd) / f : double(front_sum + dd);
            std::int64_t change = 0;
            for (std::int32_t x : extended[p]) change += state.d(n, x) - state.d(p, x);
            for (std::int32_t x : extended[n]) change += state.d(p, x) - state.d(n, x);
            const double e = double(ext_count);
            const double ahead = e > 0 ? double(ext_half + change) / e : double(ext_half + change);
            return front_term + 0.1 * ahead;
        };

        bool have = false;
        Candidate best{0, 0, 0.0};
        // Every physical qubit of a front pair, found as the partner of its partner, is tried with
        // each neighbour; the first of equal scores wins.
        for (std::size_t i = 0; i < phys_count; ++i) {
            const std::int32_t p = front_partner[i];
            if (p == -1 || std::size_t(p) >= topology.adjacency.size()) continue;
            for (std::int32_t n : topology.adjacency[p]) {
                if (n == p || std::size_t(n) >= phys_count) continue;  // a self-loop is no SWAP
                const std::int64_t dd = delta_of(p, n);
                double score;
                // "lookahead" scores by cost alone, "decay" scales that cost by the larger penalty
                // of the two qubits, and any other method scales the front change dd by that
                // penalty.
                if (method == "lookahead")
                    score = lookahead_cost(p, n, dd);
                else if (method == "decay")
                    score = std::max(decay[p], decay[n]) * lookahead_cost(p, n, dd);
                else
                    score = std::max(decay[p], decay[n]) * double(dd);
                if (!have || score < best.score) best = {p, n, score};
                have = true;
            }
        }
        // Throws when no front qubit has a neighbour to swap with.
        if (!have)
            throw std::runtime_error(fmt::format("RoutingPass: gate {} has no SWAP candidate on the topology.",
                                                 front_name(front.front())));

        exchange(best.p, best.n, !layout_only);
        // The first five SWAPs after a reset add delta to both qubits; the sixth resets every
        // penalty to 1.0 instead, and the count restarts at 1.
        if (swaps_since_reset < 5) {
            decay[best.p] += delta;
            decay[best.n] += delta;
        } else {
            std::fill(decay.begin(), decay.end(), 1.0);
            swaps_since_reset = 0;
        }
        ++swaps_since_reset;
        // swaps_since_exec stays below g here, because the valve fires as soon as it reaches g.
        swap_record[swaps_since_exec] = {best.p, best.n};
        ++swaps_since_exec;

        // After g SWAPs without an executed gate, the release valve takes over.
        if (swaps_since_exec >= g) {
            // Release valve: undo the fruitless SWAPs, then walk each front pair
            // together along a shortest path.
            if (!layout_only) {
                // An emitting sweep undoes the recorded SWAPs in reverse and pops them from out; a
                // layout-only sweep keeps them in its placement.
                for (std::size_t k = swaps_since_exec; k-- > 0;) {
                    state.exchange(swap_record[k].first, swap_record[k].second);
                    out.pop_back();
                }
            }
            for (const FrontEntry& e : front) {
                // The path runs from b's place to a's place, both ends included.
                const std::vector<std::int32_t> path = shortest_path(state.dist, state.place(e.b), state.place(e.a));
                // b's qubit moves m steps along the path and a's qubit m-1 steps back, ending on
                // neighbouring places: for a path of five vertices m is 2, b goes from path[0] to
                // path[2] and a from path[4] to path[3].
                const std::size_t L = path.size(), m = L / 2;
                for (std::size_t j = 0; j < m; ++j) exchange(path[j], path[j + 1], !layout_only);
                for (std::size_t j = 0; j + 1 < m; ++j) exchange(path[L - 1 - j], path[L - 2 - j], !layout_only);
            }
            // Counters and penalties restart, as after an execution.
            swaps_since_exec = 0;
            swaps_since_reset = 0;
            std::fill(decay.begin(), decay.end(), 1.0);
        }
    }

    // The earliest gate not yet executed can always come out, so nothing is
    // left waiting once the front layer is empty.
    if (!waiting.empty())
        throw std::logic_error(fmt::format("RoutingPass: gate {} was left waiting for an earlier measurement.",
                                           gates[std::size_t(waiting.front().gate)].name()));
    // One-qubit operations never attached to an executed gate come out last, in index order; in
    // ordered mode those already emitted are skipped.
    if (!layout_only) {
        const std::vector<std::size_t> rest(one_qubit_gates.begin(), one_qubit_gates.end());
        for (std::size_t k : rest)
            if (ordered_writes)
                emit_one_qubit(k);
            else
                emit(gates[k]);
    }
    // The caller gets every placed label, including the spare and fresh labels given to empty
    // physical qubits.
    layout_arg.clear();
    for (std::size_t logical = 0; logical < state.places.size(); ++logical)
        if (state.places[logical] != -1) layout_arg[int(logical)] = state.places[logical];
}

}  // namespace Tavro3
