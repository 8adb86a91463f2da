#pragma once
// List texts inside transpiler messages: "[" the first items joined by ",",
// then ",..." when there are more, then "], size=" and the count.
#include <cstddef>
#include <string>
#include <vector>

namespace Tavro3 {

std::string to_list_text(const std::vector<std::size_t>& qubits);          // at most 8 shown
std::string to_list_text(const std::vector<std::vector<int>>& edges);       // at most 4 shown
std::string to_list_text(const std::vector<std::string>& names);            // at most 16 shown
// One edge as "(" its entries joined by "," ")".
std::string edge_text(const std::vector<int>& edge);

}  // namespace Tavro3
