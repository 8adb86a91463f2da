// Insertion-ordered sets of gate types and their order-free equality and hash.
#include "Transpiler/Translation/GateTypeSet.h"

#include <algorithm>

#include "Core/QuantumCircuit/GateType.h"

namespace Tavro3 {

GateTypeSet::GateTypeSet(std::initializer_list<int> members) {
    for (int m : members) insert(m);
}

// Duplicates are ignored, so members stay distinct and in first-insertion order. contains is a
// linear scan.
void GateTypeSet::insert(int type) {
    if (!contains(type)) m_members.push_back(type);
}

bool GateTypeSet::contains(int type) const {
    return std::find(m_members.begin(), m_members.end(), type) != m_members.end();
}

// Equality ignores order. Because members are distinct, equal sizes plus every member being found
// in other means the same members.
bool GateTypeSet::operator==(const GateTypeSet& other) const {
    if (size() != other.size()) return false;
    for (int m : m_members)
        if (!other.contains(m)) return false;
    return true;
}

// XOR ignores order, which matches operator==; {3, 5} and {5, 3} both hash to 6.
std::size_t GateTypeSetHash::operator()(const GateTypeSet& set) const {
    std::int64_t h = 0;
    for (int m : set.members()) h ^= static_cast<std::int64_t>(m);
    return static_cast<std::size_t>(h);
}

// Types missing from the name table are labelled by their number.
std::string gate_type_label(int type) {
    const auto& names = gate_type_to_name();
    const auto it = names.find(static_cast<GateType>(type));
    return it == names.end() ? std::to_string(type) : it->second;
}

}  // namespace Tavro3
