#pragma once
// Lists handed to Python: the objects of a list are weighed against the
// memory the process can get before the first of them is made, and a list
// that does not fit is refused with MemoryError naming the figure.
//
// The binding layer cannot let such a list fail halfway: an instance of a
// bound class whose memory cannot be had is not reported by the binding
// library (it goes on with a null object and the process ends), and other
// objects failing late leave a list that was partly built for nothing. What a
// list takes is counted from the sizes of the objects it holds, as the
// allocators round and group them:
// - Python's object allocator serves objects of at most 512 bytes in 16-byte
//   size classes, from 16 KiB pools (48 bytes of each hold the pool's header)
//   carved from 1 MiB blocks of address space, of which the pool alignment may
//   take one pool; larger objects come from malloc;
// - malloc adds 8 bytes to a block and rounds it to 16, 32 bytes at least;
// - an instance of a bound class is entered in the binding library's table of
//   instances (a hash node, and a bucket array that doubles while the old one
//   is still held); one that refers to a value of another object keeps that
//   object alive through a second table (a node holding a list of one entry);
//   one that owns its value holds it in a block of its own;
// - the list holds a pointer per object.
// The count is checked as every other request is (check_team_memory: with the
// allocator slack, against the room less what other calls in progress have
// claimed, the claim noted until the conversion ends), plus the last block
// of Python's allocator, which is mapped whole.
#include <cmath>
#include <cstdint>
#include <optional>
#include <complex>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include "Core/QuantumMachine/CallClaims.h"
#include "Core/QuantumMachine/AddressSpace.h"
#include "Variational/MemoryBudget.h"
#include "Variational/ThreadStartMemory.h"

namespace Tavro3 {
namespace PyConvert {

namespace py = pybind11;

// A malloc block holding `size` bytes.
inline double malloc_bytes(std::size_t size) {
    const std::size_t chunk = (size + 8 + 15) / 16 * 16;
    return double(chunk < 32 ? 32 : chunk);
}

// An object of `size` bytes from Python's object allocator, with its share of
// the pool header and of the pool an unaligned block loses.
inline double python_bytes(std::size_t size) {
    constexpr double kPool = 16384.0, kPoolHeader = 48.0, kPoolsPerBlock = 64.0;
    if (size > 512) return malloc_bytes(size);
    const double size_class = double((size + 15) / 16 * 16);
    const double per_pool = std::floor((kPool - kPoolHeader) / size_class);
    return kPool / per_pool * kPoolsPerBlock / (kPoolsPerBlock - 1.0);
}

// The last 1 MiB block of Python's object allocator, mapped whole.
constexpr double kPythonBlockBytes = 1024.0 * 1024;

// The collector's header in front of a tracked object (two pointers).
constexpr std::size_t kGcHeaderBytes = 2 * sizeof(void*);

// A pointer slot of a list.
constexpr double kListSlotBytes = sizeof(PyObject*);

// An instance of the bound class `type` beyond its value: the object, its
// entry in the table of instances with its share of the bucket arrays, and,
// when it keeps another object alive, that entry too.
inline double instance_bytes(const py::handle& type, bool keeps_owner_alive) {
    const auto* tp = reinterpret_cast<PyTypeObject*>(type.ptr());
    constexpr double kBuckets = 3.0 * sizeof(void*);  // the new array of 2n and the old of n
    const double table = malloc_bytes(3 * sizeof(void*)) + kBuckets;
    const double kept = keeps_owner_alive
                            ? malloc_bytes(2 * sizeof(void*) + sizeof(std::vector<PyObject*>)) +
                                  malloc_bytes(sizeof(PyObject*)) + kBuckets
                            : 0.0;
    return python_bytes(std::size_t(tp->tp_basicsize)) + table + kept;
}

// A float object.
inline double float_bytes() { return python_bytes(sizeof(PyFloatObject)); }

// A str of `length` ASCII characters.
inline double ascii_bytes(std::size_t length) {
    return python_bytes(sizeof(PyASCIIObject) + length + 1);
}

// A tuple of `size` items, with its collector header.
inline double tuple_bytes(std::size_t size) {
    return python_bytes(kGcHeaderBytes + sizeof(PyTupleObject) +
                        (size - 1) * sizeof(PyObject*));
}

// A complex object.
inline double complex_bytes() { return python_bytes(sizeof(PyComplexObject)); }

// An int object of `value`: a header and the 30-bit digits of its magnitude,
// none for the small values Python keeps made (-5 to 256).
template <class T>
double int_bytes(T value) {
    static_assert(std::is_integral_v<T>);
    if (value <= T(256) && (std::is_unsigned_v<T> || value >= T(-5))) return 0.0;
    std::uint64_t magnitude = value < T(0) ? std::uint64_t(0) - std::uint64_t(value)
                                           : std::uint64_t(value);
    std::size_t digits = 0;
    for (; magnitude != 0; magnitude >>= 30) ++digits;
    return python_bytes(sizeof(PyObject) + sizeof(Py_ssize_t) + 4 * digits);
}

// Objects of at most this many bytes are made without weighing them: asking
// the system for the room costs more than making them (some 20 us under an
// address-space limit, against a few for a short list), and they fit in the
// allocator slack every check leaves.
constexpr double kUnweighedObjectBytes = 64.0 * 1024;

// The least an object of a list takes: the smallest block of Python's
// allocator and its slot.
constexpr double kSmallestObjectBytes = 16.0 + sizeof(PyObject*);

// The address-space room when a conversion starts, so that what it takes
// before its check (an expansion it converts) is part of the figure a
// refusal names: a room of that figure, found when the call is made, holds
// the call. Nothing is counted without an address-space limit.
class ConversionStart {
public:
    ConversionStart() : room_(threading::address_space_room()) {}
    // For a conversion of at least `objects` objects: one whose objects are
    // not weighed (see kUnweighedObjectBytes), or that makes nothing before
    // its check (0), does not ask.
    explicit ConversionStart(std::size_t objects)
        : room_(double(objects) * kSmallestObjectBytes > kUnweighedObjectBytes
                    ? threading::address_space_room()
                    : std::nullopt) {}
    // Address space taken since the start.
    double taken() const {
        const std::optional<std::uint64_t> now = threading::address_space_room();
        return room_ && now && *room_ > *now ? double(*room_ - *now) : 0.0;
    }

private:
    std::optional<std::uint64_t> room_;
};

// Weighs a conversion that makes `bytes` of objects (list slots included)
// in the open call scope, as every other request is weighed; raises
// MemoryError with the refusal's text ("<request> : needs <figure> (<what>),
// but the process can get only ..."), whose figure adds what the conversion
// took since `start` (noted as the call's entry, which the check counts).
template <class Describe>
void check_objects(const char* request, const ConversionStart& start, double bytes,
                   Describe&& describe) {
    if (bytes <= kUnweighedObjectBytes) return;
    if (threading::Claim* claim = threading::detail::claim_of_this_thread())
        claim->entry_bytes = start.taken();
    std::string text;
    try {
        check_team_memory(
            request, 0, [bytes](int) { return bytes + kPythonBlockBytes; },
            [&] { return std::string(describe()); });
        return;
    } catch (const std::runtime_error& refusal) {
        text = refusal.what();
    }
    PyErr_SetString(PyExc_MemoryError, text.c_str());
    throw py::error_already_set();
}

// Makes the importing thread's C++ exception state (thread-local data of the
// C++ runtime, made on a thread's first throw): a first throw on a thread
// whose memory has run out, such as the MemoryError of a list below, would
// otherwise end the process for want of that data.
// (The runtime declares the read pure: a volatile keeps it.)
inline void make_exception_state() {
    volatile int uncaught = std::uncaught_exceptions();
    (void)uncaught;
}

// A new list of `size` slots; MemoryError when it cannot be had.
inline py::list new_list(std::size_t size) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(size));
    if (!list) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

// Plain values as Python objects: a double as a float, a vector as a list,
// a pair as a tuple. value_bytes gives what the objects take, to_python makes
// them (MemoryError when one cannot be had).
inline double value_bytes(double) { return float_bytes(); }

template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
double value_bytes(T value) {
    return int_bytes(value);
}

template <class A, class B>
double value_bytes(const std::pair<A, B>& pair);

template <class T>
double value_bytes(const std::vector<T>& values) {
    double bytes = python_bytes(kGcHeaderBytes + sizeof(PyListObject)) +
                   malloc_bytes(values.size() * sizeof(PyObject*));
    for (const T& value : values) bytes += value_bytes(value);
    return bytes;
}

template <class A, class B>
double value_bytes(const std::pair<A, B>& pair) {
    return tuple_bytes(2) + value_bytes(pair.first) + value_bytes(pair.second);
}

inline py::object to_python(double value) {
    PyObject* number = PyFloat_FromDouble(value);
    if (!number) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
}

template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
py::object to_python(T value) {
    PyObject* number = std::is_signed_v<T> ? PyLong_FromLongLong(static_cast<long long>(value))
                                           : PyLong_FromUnsignedLongLong(
                                                 static_cast<unsigned long long>(value));
    if (!number) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
}

template <class A, class B>
py::object to_python(const std::pair<A, B>& pair);

template <class T>
py::object to_python(const std::vector<T>& values) {
    py::list out = new_list(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(out.ptr(), Py_ssize_t(i), to_python(values[i]).release().ptr());
    return std::move(out);
}

template <class A, class B>
py::object to_python(const std::pair<A, B>& pair) {
    py::object first = to_python(pair.first);
    py::object second = to_python(pair.second);
    PyObject* tuple = PyTuple_Pack(2, first.ptr(), second.ptr());
    if (!tuple) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(tuple);
}

// `value` as Python objects (floats, lists, tuples), weighed first;
// `describe()` names them in a refusal. The call scope and `start` are opened
// before `value` is made, when the conversion makes it.
template <class Value, class Describe>
py::object checked_value(const char* request, const ConversionStart& start, const Value& value,
                         Describe&& describe) {
    check_objects(request, start, value_bytes(value), std::forward<Describe>(describe));
    return to_python(value);
}

// The numbers (qubits, dimensions, parameters) a bound method returns, as a
// list: `make()` gives them, and the list is weighed and made here, so that
// a list there is no room for raises MemoryError, never a failed conversion.
// `start` is opened before `make()` runs; without one (ConversionStart(0)),
// what make() takes is not counted (a list the object holds already). A list
// too small to weigh opens no call scope, which would take the thread-local
// data a first call on a thread allocates.
template <class Make>
auto number_list(const char* request, const ConversionStart& start, Make&& make) {
    const auto values = make();
    using Item = typename std::decay_t<decltype(values)>::value_type;
    using Typed = std::conditional_t<std::is_integral_v<Item>, py::typing::List<int>,
                                     py::typing::List<double>>;
    const double bytes = value_bytes(values);
    std::optional<threading::CallClaim> claim;  // held until the list is made
    if (bytes > kUnweighedObjectBytes) {
        claim.emplace();
        check_objects(request, start, bytes, [&] {
            return std::to_string(values.size()) + " numbers as Python objects";
        });
    }
    return Typed(to_python(values));
}

}  // namespace PyConvert
}  // namespace Tavro3
