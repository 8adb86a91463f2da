// A time-limited search for a placement of an interaction graph on the chip in
// which every interacting pair of logical qubits sits on a coupled pair.
#include <chrono>
#include <stdexcept>

#include "Transpiler/ChipTopology.h"

namespace Tavro3 {

namespace {

// The search may run while fewer than 20000 ticks of 100 ns (2 ms) have passed.
constexpr std::int64_t kSearchTicks = 20000;

// The clock is steady, counted in 100 ns ticks. Only differences from search_start are used, so
// the epoch does not matter.
std::int64_t now_ticks() {
    using Tick = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    return std::chrono::duration_cast<Tick>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Only logical qubits with at least one partner are put in `placed` (at -1) and counted; qubits
// without partners never appear in the answer. The start time is stored in the member that
// embed_step reads. `adjacency` must already be built.
std::optional<std::unordered_map<std::int32_t, std::int32_t>> ChipTopology::find_embedding(
    const InteractionGraph& graph) {
    EmbeddingState state;
    state.graph = &graph;
    for (std::size_t q = 0; q < graph.size(); ++q)
        if (!graph[q].empty()) {
            state.placed[std::int32_t(q)] = -1;
            ++state.count;
        }
    state.used.reset();
    search_start = now_ticks();
    return embed_step(state, 0);
}

std::optional<std::unordered_map<std::int32_t, std::int32_t>> ChipTopology::embed_step(EmbeddingState& state,
                                                                                      std::size_t depth) {
    // The clock is checked on every call, so backtracking also stops once the budget is spent. A
    // timeout gives nullopt, the same as no placement existing.
    if (now_ticks() - search_start >= kSearchTicks) return std::nullopt;
    // Depth counts the qubits placed so far, so reaching `count` means every qubit with partners
    // has a physical qubit.
    if (depth == state.count) {
        std::unordered_map<std::int32_t, std::int32_t> answer;
        for (const auto& [logical, physical] : state.placed) answer[logical] = physical;
        return answer;
    }
    // The lowest-numbered unplaced qubit with partners goes next, so qubits are placed in
    // ascending label order.
    std::int32_t c = -1;
    for (std::size_t q = 0; q < state.graph->size(); ++q)
        if (!(*state.graph)[q].empty() && state.placed[std::int32_t(q)] == -1) {
            c = std::int32_t(q);
            break;
        }
    if (c < 0) return std::nullopt;
    // Physical qubits are tried in ascending index. On failure both `placed` and `used` are undone
    // before the next candidate is tried.
    for (std::size_t i = 0; i < adjacency.size(); ++i) {
        if (i < state.used.size() && state.used.test(i)) continue;
        if (!can_place(state, c, std::int32_t(i))) continue;
        if (i >= state.used.size()) throw std::out_of_range("invalid bitset position");
        state.placed[c] = std::int32_t(i);
        state.used.set(i);
        auto answer = embed_step(state, depth + 1);
        if (answer) return answer;
        state.placed[c] = -1;
        state.used.reset(i);
    }
    return std::nullopt;
}

// Physical qubit i must have at least as many neighbours as c has partners, and it must be
// adjacent to every partner already placed. Partners still at -1 impose nothing. For example, if c
// has partners {1,2} and 1 sits on physical 4, then i with neighbours {4,6} passes, and i with
// neighbours {5,6} fails.
bool ChipTopology::can_place(const EmbeddingState& state, std::int32_t c, std::int32_t i) const {
    const std::set<std::int32_t>& partners = (*state.graph)[c];
    const std::vector<std::int32_t>& neighbours = adjacency[i];
    if (partners.empty() || neighbours.size() < partners.size()) return false;
    for (std::int32_t partner : partners) {
        const auto it = state.placed.find(partner);
        if (it == state.placed.end() || it->second == -1) continue;
        bool adjacent = false;
        for (std::int32_t n : neighbours) adjacent = adjacent || n == it->second;
        if (!adjacent) return false;
    }
    return true;
}

}  // namespace Tavro3
