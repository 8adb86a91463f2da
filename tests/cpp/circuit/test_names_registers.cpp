// Default names and quantum registers, including concurrent creation.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumRegister.h"
#include "Core/QuantumCircuit/UniqueName.h"
#include "Core/QuantumCircuit/UniqueNameCounter.h"

using namespace Tavro3;

namespace {

// The number at the end of a default name ("QProg_12" -> 12, "QuantumRegister7" -> 7).
long trailing_number(const std::string& name) {
    // Walks back over trailing digits. std::stol throws if the name ends in no digit.
    std::size_t pos = name.size();
    while (pos > 0 && std::isdigit(static_cast<unsigned char>(name[pos - 1]))) --pos;
    return std::stol(name.substr(pos));
}

// Builds an unnamed empty register only to read its number, which itself draws a number. The next
// register therefore gets the value returned plus one.
long next_register() { return trailing_number(QuantumRegister(0, "", {}).name()); }

}  // namespace

TEST(UniqueName, CountsPerBaseName) {
    // Each base name has its own counter starting at 0; an empty base gives "_0", "_1".
    EXPECT_EQ(make_unique_name("names_test_a"), "names_test_a_0");
    EXPECT_EQ(make_unique_name("names_test_a"), "names_test_a_1");
    EXPECT_EQ(make_unique_name("names_test_b"), "names_test_b_0");
    EXPECT_EQ(make_unique_name(""), "_0");
    EXPECT_EQ(make_unique_name(""), "_1");
}

// Past 2^31 and 2^32 names the numbers go on rising; none comes back.
TEST(UniqueName, CountsPastThirtyTwoBits) {
    // The start values are 2^31 - 2 and 2^32 - 2, so three names cross the signed and the unsigned
    // 32-bit limits.
    for (const std::uint64_t start : {std::uint64_t(2147483646), std::uint64_t(4294967294)}) {
        detail::set_next_unique_name_number("names_test_wide", start);
        for (std::uint64_t n = start; n < start + 3; ++n)
            EXPECT_EQ(make_unique_name("names_test_wide"), "names_test_wide_" + std::to_string(n));
    }
}

TEST(UniqueName, CircuitsAndProgramsTakeConsecutiveNames) {
    QProg a, b;
    QCircuit c, d;
    EXPECT_EQ(a.name().rfind("QProg_", 0), 0u);
    // With no other program made in between on this thread, b takes the number right after a.
    EXPECT_EQ(trailing_number(b.name()), trailing_number(a.name()) + 1);
    EXPECT_EQ(c.name().rfind("QCircuit_", 0), 0u);
    EXPECT_EQ(trailing_number(d.name()), trailing_number(c.name()) + 1);
    // Copies keep the name and draw none.
    QProg copy(a);
    // The copy drew no number, so e follows b directly.
    QProg e;
    EXPECT_EQ(copy.name(), a.name());
    EXPECT_EQ(trailing_number(e.name()), trailing_number(b.name()) + 1);
}

TEST(QuantumRegister, UnnamedRegistersAreNumberedAndListTheirQubits) {
    const long k = next_register();
    QuantumRegister r(3, "", {});
    EXPECT_EQ(r.name(), "QuantumRegister" + std::to_string(k + 1));
    EXPECT_EQ(r.qubits(), (QubitVector{0, 1, 2}));
    EXPECT_EQ(r.size(), 3u);
    // A new register starts out not up to date and with no scanned nodes.
    EXPECT_FALSE(r.is_up_to_date());
    EXPECT_EQ(r.scanned_nodes(), 0u);

    QuantumRegister named(2, "r", {5, 7});
    EXPECT_EQ(named.name(), "r");
    EXPECT_EQ(named.qubits(), (QubitVector{5, 7}));
    EXPECT_EQ(next_register(), k + 2);  // the named register drew no number

    EXPECT_TRUE(QuantumRegister(0, "", {}).qubits().empty());
}

TEST(QuantumRegister, WrongQubitCountsAreRefusedWithReportLine) {
    const long k = next_register();
    struct Case {
        std::int32_t size;
        QubitVector qubits;
    };
    // Sizes that disagree with the qubit list, and negative sizes, are all refused the same way.
    for (const Case& c : {Case{3, {0, 1}}, Case{0, {4}}, Case{-1, {}}, Case{-2, {0, 1}}}) {
        testing::internal::CaptureStderr();
        try {
            QuantumRegister r(c.size, "", c.qubits);
            ADD_FAILURE() << "size " << c.size << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "error number of qubits provided.");
        }
        // Each refusal also writes one report line with the header name, the line and the
        // constructor's name.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "QuantumRegister.h 110 Tavro3::QuantumRegister::QuantumRegister "
                  "error number of qubits provided.\n");
    }
    EXPECT_EQ(next_register(), k + 1);  // failures consume no number
}

// Adding qubit 9 to a two-qubit register makes its size 10 while the list holds only 0, 1 and 9.
// Assignment carries the name, the qubits and both cache fields.
TEST(QuantumRegister, CopyAssignmentCarriesCacheState) {
    QuantumRegister a(2, "a", {});
    a.add_qubit(9);
    a.set_up_to_date(true);
    a.set_scanned_nodes(4);
    QuantumRegister b(0, "b", {});
    b = a;
    EXPECT_EQ(b.name(), "a");
    EXPECT_EQ(b.size(), 10u);
    EXPECT_EQ(b.qubits(), (QubitVector{0, 1, 9}));
    EXPECT_TRUE(b.is_up_to_date());
    EXPECT_EQ(b.scanned_nodes(), 4u);
}

TEST(QuantumRegister, CircuitWithQubitCountDrawsTwoRegisterNumbers) {
    const long k = next_register();
    QCircuit c(3);
    // The probe took k, and constructing a three-qubit circuit draws two register numbers, the
    // cache holding the second, k + 2; the program's cache then takes k + 3.
    EXPECT_EQ(c.qubit_cache().name(), "QuantumRegister" + std::to_string(k + 2));
    QProg p;
    EXPECT_EQ(p.qubit_cache().name(), "QuantumRegister" + std::to_string(k + 3));
}

TEST(UniqueName, ConcurrentCreationGivesDistinctNames) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 300;
    std::vector<std::vector<std::string>> names(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &names] {
            for (int i = 0; i < kPerThread; ++i) {
                QCircuit c;
                QProg p;
                names[t].push_back(c.name());
                names[t].push_back(p.name());
                names[t].push_back(c.qubit_cache().name());
                names[t].push_back(p.qubit_cache().name());
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& v : names) all.insert(v.begin(), v.end());
    // Four names per iteration across 8 threads of 300 iterations give 9600, so any name repeated
    // within or across threads would shrink the set.
    EXPECT_EQ(all.size(), std::size_t(4) * kThreads * kPerThread);
}
