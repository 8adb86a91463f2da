#pragma once
// A set of gate-type numbers that keeps its members in insertion order. Two
// sets are equal when they hold the same members; the hash is the XOR of the
// members, so it too ignores the order.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace Tavro3 {

class GateTypeSet {
public:
    GateTypeSet() = default;
    GateTypeSet(std::initializer_list<int> members);

    // Adds `type` at the end unless it is already a member.
    void insert(int type);
    bool contains(int type) const;
    std::size_t size() const { return m_members.size(); }
    bool empty() const { return m_members.empty(); }
    // Members in insertion order.
    const std::vector<int>& members() const { return m_members; }

    bool operator==(const GateTypeSet& other) const;
    bool operator!=(const GateTypeSet& other) const { return !(*this == other); }

private:
    std::vector<int> m_members;
};

struct GateTypeSetHash {
    std::size_t operator()(const GateTypeSet& set) const;
};

// The name of a gate type, or its number for the types without a name.
std::string gate_type_label(int type);

}  // namespace Tavro3
