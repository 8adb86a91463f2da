// List texts inside transpiler messages.
#include "Transpiler/ListText.h"

#include <fmt/format.h>

#include <algorithm>

namespace Tavro3 {

namespace {

// Shows at most limit items separated by commas, adds ",..." when items were cut and always ends
// with the full size: ten qubits give "[0,1,2,3,4,5,6,7,...], size=10".
template <class T, class ItemText>
std::string list_text(const std::vector<T>& items, std::size_t limit, ItemText item_text) {
    std::string text = "[";
    const std::size_t shown = std::min(items.size(), limit);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) text += ",";
        text += item_text(items[i]);
    }
    if (items.size() > limit) text += ",...";
    return text + fmt::format("], size={}", items.size());
}

}  // namespace

std::string edge_text(const std::vector<int>& edge) {
    std::string text = "(";
    // Joins the numbers with commas inside parentheses, so {3,5} gives "(3,5)" and an empty edge
    // gives "()".
    for (std::size_t i = 0; i < edge.size(); ++i) text += (i > 0 ? "," : "") + std::to_string(edge[i]);
    return text + ")";
}

// The limit differs by kind: eight qubits here, four edges and sixteen names below.
std::string to_list_text(const std::vector<std::size_t>& qubits) {
    return list_text(qubits, 8, [](std::size_t q) { return std::to_string(q); });
}

std::string to_list_text(const std::vector<std::vector<int>>& edges) {
    return list_text(edges, 4, edge_text);
}

std::string to_list_text(const std::vector<std::string>& names) {
    return list_text(names, 16, [](const std::string& name) { return name; });
}

}  // namespace Tavro3
