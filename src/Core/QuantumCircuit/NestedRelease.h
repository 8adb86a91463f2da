#pragma once
// Freeing a tree of nested node arrays (circuits in circuits, programs in
// programs) with no allocation and a call depth that does not grow with the
// nesting.
//
// This runs in destructors, which must not throw, also when memory has run
// out: so it allocates nothing (vectors are only swapped) and calls no
// destructor that has nesting left to take apart. Arrays are emptied from the
// back. A last node whose nested object still has nodes is entered: its array
// becomes `current`, and the object, left in place as the last node of its
// parent array, keeps in its emptied array field the array one level further
// up. So the levels still open form a chain through the objects entered,
// `parent` holding the nearest. Once `current` is empty, the parent array
// comes back and the object it entered, empty now, is destroyed. A parent
// array with no nesting left before the entered object is freed at once
// instead of joining the chain, so a plain chain of nested objects is freed
// top down in one pass. The search for nesting left stops at the nearest
// nested object, and the nodes it passed are freed before that object is
// reached, so each node is searched at most once: the time stays linear.
#include <algorithm>
#include <vector>

namespace Tavro3::detail {

// Frees `nodes` (a vector of nodes); `array_of(node)` is the node array of
// the nested object a node holds, or null for a node of another kind.
template <class Nodes, class ArrayOf>
void release_nested(Nodes& nodes, ArrayOf array_of) noexcept {
    using Node = typename Nodes::value_type;
    const auto nested_array = [&](Node& node) -> Nodes* {
        Nodes* array = array_of(node);
        return array != nullptr && !array->empty() ? array : nullptr;
    };
    const auto has_nested = [&](Node& node) { return nested_array(node) != nullptr; };
    if (std::none_of(nodes.begin(), nodes.end(), has_nested)) {
        nodes.clear();
        return;
    }
    Nodes current;
    Nodes parent;
    current.swap(nodes);
    for (;;) {
        if (!current.empty()) {
            Nodes* inner = nested_array(current.back());
            if (inner == nullptr) {
                current.pop_back();
                continue;
            }
            Nodes below;
            below.swap(*inner);
            if (std::none_of(current.rbegin() + 1, current.rend(), has_nested)) {
                current.clear();
            } else {
                inner->swap(parent);
                parent.swap(current);
            }
            current.swap(below);
            continue;
        }
        // Every open level's array ends with the object entered from it;
        // the outermost level has none above it.
        if (parent.empty()) return;
        current.swap(parent);
        parent.swap(*array_of(current.back()));
        current.pop_back();
    }
}

}  // namespace Tavro3::detail
