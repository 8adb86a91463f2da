// Reservation, split, preparation, copies, gate launches and measurement of the
// device state.
#include "GPUQVM/DeviceQPU.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "CancellationOff.h"
#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumMachine/RandomEngine.h"
#include "GPUQVM/ReservationTable.h"

namespace {

// Held as a plain pointer and never deleted here: whoever sets it keeps ownership. It stays null
// until set_device_runtime_override is called.
DeviceRuntime* g_runtime_override = nullptr;

// Gate types that have a functor, in the order the functors are built.
const int kFunctorTypes[] = {
    Tavro3::GateType::P0,  Tavro3::GateType::P1,  Tavro3::GateType::I,   Tavro3::GateType::X,    Tavro3::GateType::Y,   Tavro3::GateType::Z,
    Tavro3::GateType::X1,  Tavro3::GateType::Y1,  Tavro3::GateType::Z1,  Tavro3::GateType::H,    Tavro3::GateType::T,   Tavro3::GateType::S,
    Tavro3::GateType::P,   Tavro3::GateType::RX,  Tavro3::GateType::RY,  Tavro3::GateType::RZ,   Tavro3::GateType::RPHI, Tavro3::GateType::U1,
    Tavro3::GateType::U2,  Tavro3::GateType::U3,  Tavro3::GateType::U4,  Tavro3::GateType::P00,  Tavro3::GateType::P11, Tavro3::GateType::CNOT,
    Tavro3::GateType::CZ,  Tavro3::GateType::CU,  Tavro3::GateType::CP,  Tavro3::GateType::MS,   Tavro3::GateType::RYY, Tavro3::GateType::RXX,
    Tavro3::GateType::RZZ, Tavro3::GateType::RZX, Tavro3::GateType::ISWAP, Tavro3::GateType::SQISWAP, Tavro3::GateType::SWAP, Tavro3::GateType::ORACLE,
    Tavro3::GateType::BARRIER};

// A state of more qubits than this cannot be addressed or sized in bytes.
constexpr std::size_t kMaxQubits = 58;

}  // namespace

// Stores the pointer as given; passing nullptr clears the override, and device_runtime_override
// then returns null again.
void set_device_runtime_override(DeviceRuntime* runtime) { g_runtime_override = runtime; }
DeviceRuntime* device_runtime_override() { return g_runtime_override; }

// The device count is read once, here. allocate_devices and reserve_split use this cached count,
// and m_runtime is a reference, so the runtime must outlive this object.
DeviceQPU::DeviceQPU(DeviceRuntime& runtime)
    : m_runtime(runtime), m_device_count(runtime.device_count()) {}

// The order matters. Chunks are freed first, then peer access is turned off between the held
// devices, and only then are the devices given back. give_back_devices clears m_devices, which
// disable_peer_access walks, so the two calls cannot swap.
DeviceQPU::~DeviceQPU() {
    // A thread cancelled here goes on to its next cancellation point once the
    // devices are given back: no unwinding may leave this noexcept destructor.
    const gpu_table::CancellationOff no_cancel;
    // release_devices frees every chunk even when a stream fails to go, then rethrows the first
    // error. Swallowing it here keeps the devices from staying held.
    try {
        release_devices();
    } catch (...) {
        // teardown goes on: the devices are given back below
    }
    disable_peer_access();
    give_back_devices();
}

// ---- preparation ------------------------------------------------------------

bool DeviceQPU::init_state(std::size_t n, const Matrix& amplitudes) {
    std::size_t m = n;
    if (!amplitudes.empty()) {
        const std::size_t size = amplitudes.size();
        if ((size & (size - 1)) != 0)
            throw std::runtime_error("GPUQVM: the initial state needs 2^n amplitudes.");
        m = 0;
        while ((std::size_t(1) << m) < size) ++m;
    }
    if (m == 0) throw std::runtime_error("GPUQVM: a state needs at least one qubit.");
    if (m > kMaxQubits) throw std::runtime_error("memory out of range");

    if (m == m_qubit_num && !m_chunks.empty()) {
        reset_state();
    } else {
        m_functors_built = false;
        release_devices();
    }
    if (!m_functors_built) {
        m_qubit_num = m;
        // 2^m amplitudes are split across the reserved devices. A false result, meaning no plan
        // fits the free devices, is reported as lack of memory.
        if (!allocate_devices(std::uint64_t(1) << m)) throw std::runtime_error("memory out of range");
    }

    // Every amplitude is already zero, either freshly allocated or reset, so writing 1 into the
    // front chunk's first amplitude is the whole preparation.
    if (amplitudes.empty()) {
        const std::complex<double> one(1.0, 0.0);
        m_runtime.set_device(m_chunks.front()->device);
        m_runtime.copy_to_device(m_chunks.front()->state, &one, sizeof one);
    } else {
        // Chunk k receives amplitudes[offset, offset + length). The device is selected first
        // because each runtime call acts on the current device.
        for (const auto& chunk : m_chunks) {
            m_runtime.set_device(chunk->device);
            m_runtime.copy_to_device(chunk->state, amplitudes.data() + chunk->offset,
                                     chunk->length * kAmplitudeBytes);
        }
    }
    // Functors are built once per allocation. A reused state keeps the ones bound to its unchanged
    // buffers.
    if (!m_functors_built) m_functors_built = build_gate_functors();
    return m_functors_built;
}

// Each chunk is zeroed on its own device; the chunks, streams and functors stay as they are.
void DeviceQPU::reset_state() {
    for (const auto& chunk : m_chunks) {
        m_runtime.set_device(chunk->device);
        m_runtime.fill_zero(chunk->state, chunk->length * kAmplitudeBytes);
    }
}

// Reserves and splits the state, then maps each pair of devices into the other. If mapping a pair
// fails, that pair is recorded as unmappable, the chunks are dropped and the split is planned
// again. m_devices stays held, so reserve_split gives those devices back under its lock.
bool DeviceQPU::allocate_devices(std::uint64_t amplitudes) {
    if (amplitudes == 0) return false;
    // Without a device there is no table, no handler and no reservation.
    if (m_device_count < 1) throw std::runtime_error("can't find gpu.");
    // One wait limit for the whole reservation, however many lock waits it makes.
    gpu_table::WaitBudget budget;
    // The table is attached once per object. m_attached later makes give_back_devices release the
    // whole table rather than only the devices.
    if (!m_attached) {
        gpu_table::attach_device_table(budget);
        m_attached = true;
    }
    // A new split starts from the table as it stands, this state's earlier
    // devices included: the reservation gives them back under its own lock.
    disable_peer_access();

    // A pair whose peer access failed to enable counts as unreachable, so the
    // next split avoids it; each failure removes one pair, so this ends.
    for (;;) {
        if (!reserve_split(amplitudes, budget)) return false;
        try {
            enable_peer_access();
            return true;
        } catch (const std::exception& error) {
            // The failure text is kept so reserve_split can quote it if unmappable pairs are all
            // that stand in the way of a plan.
            m_peer_failure = error.what();
            disable_peer_access();
            try {
                release_devices();
            } catch (const abi::__forced_unwind&) {
                throw;  // a thread's cancellation passes through
            } catch (...) {
                // the chunks are gone whatever the runtime says
            }
        }
    }
}

// A device always reaches itself. A pair is keyed (smaller, larger), so (3,1) and (1,3) find the
// same unmappable entry.
bool DeviceQPU::reachable(int a, int b) {
    return a == b || (m_runtime.can_access_peer(a, b) &&
                      !m_unmappable.count({std::min(a, b), std::max(a, b)}));
}

// Each pass takes the table lock, gives back this object's earlier devices and lists the free
// ones. It then plans chunks from their free memory and takes the planned devices. If every device
// is held by other processes, it drops the lock, checks for cancellation, sleeps 1 ms and tries
// again.
bool DeviceQPU::reserve_split(std::uint64_t amplitudes, gpu_table::WaitBudget& budget) {
    const auto peer = [this](int a, int b) { return reachable(a, b); };
    for (;;) {
        {
            std::unique_ptr<gpu_table::Lock> lock;
            try {
                // Every lock attempt draws on the shared budget. When taking the lock fails, the
                // held devices are abandoned without the lock and the error propagates.
                lock = std::make_unique<gpu_table::Lock>(budget);
            } catch (...) {
                // One wait is all a reservation costs: the earlier devices
                // are dropped without the lock, and the destructor finds
                // nothing left to give back.
                gpu_table::abandon(m_devices);
                m_devices.clear();
                throw;
            }
            gpu_table::give_back_locked(m_devices);
            m_devices.clear();
            // Read before the slots: under the table lock no other process
            // takes a slot, so a slot lock held elsewhere can only go. Read
            // after them, a holder let go of in between would look like no
            // holder at all, and the call would fail just as its device came free.
            const bool others_hold = gpu_table::others_hold_devices();
            gpu_table::initialise_and_reclaim(m_device_count);
            const std::vector<int> free = gpu_table::free_devices(m_device_count);
            // The optional observer runs right after the slots are read, with the lock still held.
            if (gpu_table::detail::slots_read_observer != nullptr) gpu_table::detail::slots_read_observer();
            if (free.empty()) {
                // Every device is held: wait for another process to give one back.
                // Devices held only by this process would never come back.
                if (!others_hold) throw std::runtime_error("can't find gpu.");
            } else {
                std::vector<DeviceCandidate> candidates;
                for (int d : free) {
                    // mem_info reports on the current device, so each candidate is selected before
                    // it is asked.
                    m_runtime.set_device(d);
                    DeviceCandidate c{d, 0, 0};
                    m_runtime.mem_info(c.free_bytes, c.total_bytes);
                    candidates.push_back(c);
                }
                const std::vector<PlannedChunk> plan =
                    plan_chunks(candidates, amplitudes, m_reserve, m_chunk_limit, peer);
                // The plan may be empty only because of pairs marked unmappable. Planning again
                // with plain peer links tells the two cases apart. If that plan exists, the error
                // quotes the mapping failure; if not, the memory simply does not fit and false is
                // returned.
                if (plan.empty()) {
                    const auto linked = [this](int a, int b) {
                        return a == b || m_runtime.can_access_peer(a, b);
                    };
                    if (!m_unmappable.empty() &&
                        !plan_chunks(candidates, amplitudes, m_reserve, m_chunk_limit, linked).empty())
                        throw std::runtime_error(
                            "GPUQVM: the free devices that could hold the state cannot all map "
                            "each other's memory (" + m_peer_failure + ").");
                    return false;
                }

                // A plan may put several chunks on one device. taken lists each device once, so
                // each is taken from the table once.
                std::vector<int> taken;
                try {
                    for (const PlannedChunk& p : plan) {
                        if (std::find(taken.begin(), taken.end(), p.device) != taken.end()) continue;
                        gpu_table::take(p.device);
                        taken.push_back(p.device);
                    }
                    create_chunks(plan);
                } catch (...) {
                    // Give back what this call took; the lock goes with the scope.
                    try {
                        release_devices();
                    } catch (const abi::__forced_unwind&) {
                        gpu_table::give_back_locked(taken);
                        throw;
                    } catch (...) {
                    }
                    gpu_table::give_back_locked(taken);
                    throw;
                }
                // These devices stay held until the next reservation or teardown gives them back.
                m_devices = taken;
                return true;
            }
        }  // the lock goes before the wait
        // Ctrl-C ends the wait; nothing is held here.
        Tavro3::check_cancelled();
        // The pause between passes happens with no lock held, so other processes can give devices
        // back meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Chunks of the plan with their streams, buffers and chunk records; each
// device's records point into its own table.
void DeviceQPU::create_chunks(const std::vector<PlannedChunk>& plan) {
    // A chunk joins m_chunks before its stream and buffers exist. If an allocation throws,
    // release_devices still finds the chunk and frees what was made.
    for (const PlannedChunk& p : plan) {
        m_runtime.set_device(p.device);
        auto chunk = std::make_unique<DeviceChunk>();
        chunk->device = p.device;
        chunk->offset = p.offset;
        chunk->length = p.length;
        m_chunks.push_back(std::move(chunk));
        DeviceChunk& c = *m_chunks.back();
        c.stream = m_runtime.create_stream();
        c.state = static_cast<Amp*>(m_runtime.allocate(p.length * kAmplitudeBytes));
        c.matrix = static_cast<Amp*>(m_runtime.allocate(kMatrixCapacity * sizeof(Amp)));
        c.qubits = static_cast<std::uint64_t*>(
            m_runtime.allocate(kQubitCapacity * sizeof(std::uint64_t)));
    }
    // Each device gets its own array of count records, one per chunk, and each record points to
    // the next record in that same array. With two chunks, every device holds [chunk 0 -> its
    // entry 1, chunk 1 -> null].
    const std::size_t count = m_chunks.size();
    for (const auto& chunk : m_chunks) {
        m_runtime.set_device(chunk->device);
        chunk->chain = static_cast<QCuda::device_data_ptr*>(
            m_runtime.allocate(count * sizeof(QCuda::device_data_ptr)));
        std::vector<QCuda::device_data_ptr> records(count);
        for (std::size_t k = 0; k < count; ++k)
            records[k] = {m_chunks[k]->length, m_chunks[k]->offset, m_chunks[k]->state,
                          k + 1 < count ? chunk->chain + k + 1 : nullptr};
        m_runtime.copy_to_device(chunk->chain, records.data(),
                                 count * sizeof(QCuda::device_data_ptr));
    }
}

// Stream failures are collected rather than thrown at once, so every buffer is still released. The
// first error is rethrown after the chunks are cleared.
void DeviceQPU::release_devices() {
    std::exception_ptr first;
    for (auto& chunk : m_chunks) {
        try {
            m_runtime.set_device(chunk->device);
            if (chunk->stream) m_runtime.destroy_stream(chunk->stream);
        } catch (const abi::__forced_unwind&) {
            throw;  // a thread's cancellation passes through
        } catch (...) {
            if (!first) first = std::current_exception();
        }
        chunk->stream = nullptr;
        chunk->functors.clear();
        chunk->normalize.reset();
        chunk->measure.reset();
        chunk->controlled_oracle.reset();
        m_runtime.release(chunk->chain);
        m_runtime.release(chunk->qubits);
        m_runtime.release(chunk->matrix);
        m_runtime.release(chunk->state);
    }
    m_chunks.clear();
    m_functors_built = false;
    if (first) std::rethrow_exception(first);
}

// host is sized to the sum of chunk lengths, and each chunk is copied to its own offset.
void DeviceQPU::get_state(Matrix& host) {
    std::uint64_t total = 0;
    for (const auto& chunk : m_chunks) total += chunk->length;
    host.assign(total, std::complex<double>(0.0, 0.0));
    for (const auto& chunk : m_chunks) {
        m_runtime.set_device(chunk->device);
        m_runtime.copy_to_host(host.data() + chunk->offset, chunk->state,
                               chunk->length * kAmplitudeBytes);
    }
}

// ---- peer access and teardown -----------------------------------------------

void DeviceQPU::enable_peer_access() {
    // Each unordered pair the runtime can link is enabled in both directions. The first failure
    // marks the pair unmappable for reachable() and is rethrown to allocate_devices.
    for (std::size_t j = 0; j < m_devices.size(); ++j) {
        for (std::size_t k = j + 1; k < m_devices.size(); ++k) {
            const int a = m_devices[j], b = m_devices[k];
            if (!m_runtime.can_access_peer(a, b)) continue;
            try {
                m_runtime.set_device(a);
                m_runtime.enable_peer_access(b);
                m_runtime.set_device(b);
                m_runtime.enable_peer_access(a);
            } catch (...) {
                m_unmappable.insert({std::min(a, b), std::max(a, b)});
                throw;
            }
        }
    }
}

// Errors are swallowed per pair, so one failing pair does not leave the others mapped. With
// cancellation held off, this noexcept walk cannot be unwound.
void DeviceQPU::disable_peer_access() noexcept {
    const gpu_table::CancellationOff no_cancel;
    for (std::size_t j = 0; j < m_devices.size(); ++j) {
        for (std::size_t k = j + 1; k < m_devices.size(); ++k) {
            const int a = m_devices[j], b = m_devices[k];
            try {
                if (!m_runtime.can_access_peer(a, b)) continue;
                m_runtime.set_device(a);
                m_runtime.disable_peer_access(b);
                m_runtime.set_device(b);
                m_runtime.disable_peer_access(a);
            } catch (...) {
                // teardown never throws
            }
        }
    }
}

// Once attached, the whole table is released along with the devices; otherwise only the devices
// are given back.
void DeviceQPU::give_back_devices() noexcept {
    if (m_attached) {
        gpu_table::release_device_table(m_devices);
        m_attached = false;
    } else {
        gpu_table::give_back(m_devices);
    }
    m_devices.clear();
}

// ---- gates ------------------------------------------------------------------

bool DeviceQPU::build_gate_functors() {
    // A state split over several chunks binds functors to the device's chain records. A single
    // chunk binds them straight to its state buffer.
    const bool spread = m_chunks.size() > 1;
    for (const auto& chunk : m_chunks) {
        m_runtime.set_device(chunk->device);
        const auto bind = [&](BaseGateFun& f) {
            if (spread)
                f.bind_device_chunks(chunk->chain, chunk->qubits, chunk->matrix);
            else
                f.bind_device_buffers(chunk->state, chunk->qubits, chunk->matrix);
        };
        for (int type : kFunctorTypes) {
            // Types already present are kept. release_devices clears the map, so after a
            // reallocation every type is made again.
            if (chunk->functors.count(type)) continue;
            auto f = make_gate_functor(Tavro3::GateType(type), m_runtime);
            bind(*f);
            chunk->functors.emplace(type, std::move(f));
        }
        chunk->measure = std::make_shared<MeasureFun>(m_runtime);
        chunk->normalize = std::make_shared<NormlizeFun>(m_runtime);
        chunk->controlled_oracle = std::make_shared<CORACLEFun>(m_runtime);
        bind(*chunk->measure);
        bind(*chunk->normalize);
        bind(*chunk->controlled_oracle);
    }
    return true;
}

// k must be between 1 and the qubit count. Every qubit must lie inside the state and appear once.
// A dense gate needs 4^k entries: k = 2 needs 16.
void DeviceQPU::check_gate(const Qubits& qubits, std::size_t k, std::size_t matrix_size,
                           bool dense) const {
    if (k == 0 || k > qubits.size()) throw std::runtime_error("GPUQVM: a gate needs target qubits.");
    for (std::size_t i = 0; i < qubits.size(); ++i) {
        if (qubits[i] >= m_qubit_num)
            throw std::runtime_error("GPUQVM: qubit " + std::to_string(qubits[i]) +
                                     " is outside the " + std::to_string(m_qubit_num) +
                                     "-qubit state.");
        for (std::size_t j = 0; j < i; ++j)
            if (qubits[j] == qubits[i])
                throw std::runtime_error("GPUQVM: qubit " + std::to_string(qubits[i]) +
                                         " appears twice in one gate.");
    }
    if (dense && matrix_size != (std::size_t(1) << (2 * k)))
        throw std::runtime_error("GPUQVM: the gate matrix does not match its " + std::to_string(k) +
                                 " target qubits.");
}

void DeviceQPU::synchronize_all() {
    for (const auto& chunk : m_chunks) m_runtime.synchronize(chunk->stream);
}

void DeviceQPU::apply_gate(int type, const Matrix& matrix, const Qubits& qubits, std::size_t k,
                           bool dagger) {
    if (m_chunks.empty()) throw std::runtime_error("GPUQVM: the state is not prepared.");
    // Every chunk is built from the same type list, so the front chunk's map decides whether the
    // type is supported.
    const auto found = m_chunks.front()->functors.find(type);
    if (found == m_chunks.front()->functors.end()) throw std::runtime_error("gate type");
    if (matrix.size() > kMatrixCapacity)
        throw std::runtime_error("gate matrix is too large for GPUQVM");
    check_gate(qubits, k, matrix.size(), found->second->reads_matrix());
    // Each item handles one group of 2^k amplitudes: 10 qubits and k = 2 give 2^8 = 256 items.
    const std::uint64_t items = std::uint64_t(1) << (m_qubit_num - k);
    for (std::size_t i = 0; i < m_chunks.size(); ++i) {
        m_runtime.set_device(m_chunks[i]->device);
        launch_gate(*m_chunks[i]->functors.at(type), type, matrix, qubits, k, dagger, items, i);
    }
    // Launches go out on every chunk's stream before any wait, so the chunks run concurrently; the
    // call returns once all have finished.
    synchronize_all();
}

void DeviceQPU::launch_gate(BaseGateFun& functor, int type, const Matrix& matrix,
                            const Qubits& qubits, std::size_t k, bool dagger, std::uint64_t items,
                            std::size_t chunk) {
    const DeviceChunk& c = *m_chunks[chunk];
    functor.set_qubits(qubits, k, c.stream);
    functor.set_matrix(matrix, dagger, c.stream);
    if (type == Tavro3::GateType::I || type == Tavro3::GateType::BARRIER) return;
    const ChunkSlice slice = chunk_slice(c.offset, c.length, unsigned(k));
    m_runtime.launch_gate(functor.kind(), functor.record(), launch_geometry(items), items,
                          slice.first, slice.count, m_chunks.size() > 1, c.stream);
}

void DeviceQPU::apply_controlled_oracle(int type, const Matrix& matrix, const Qubits& targets,
                                        const Qubits& controls, bool dagger) {
    if (m_chunks.empty()) throw std::runtime_error("GPUQVM: the state is not prepared.");
    if (type != Tavro3::GateType::ORACLE || !m_chunks.front()->controlled_oracle)
        throw std::runtime_error("gate type");
    if (matrix.size() > kMatrixCapacity)
        throw std::runtime_error("gate matrix is too large for GPUQVM");
    // Controls come first and targets after, so check_gate checks range and duplicates over both.
    // Only the targets count toward k and the 4^k matrix size.
    Qubits all(controls);
    all.insert(all.end(), targets.begin(), targets.end());
    check_gate(all, targets.size(), matrix.size(), true);
    const std::uint64_t items = std::uint64_t(1) << (m_qubit_num - targets.size());
    for (std::size_t i = 0; i < m_chunks.size(); ++i) {
        m_runtime.set_device(m_chunks[i]->device);
        launch_controlled_oracle(*m_chunks[i]->controlled_oracle, matrix, targets, controls, dagger,
                                 items, i);
    }
    synchronize_all();
}

void DeviceQPU::launch_controlled_oracle(CORACLEFun& functor, const Matrix& matrix,
                                         const Qubits& targets, const Qubits& controls,
                                         bool dagger, std::uint64_t items, std::size_t chunk) {
    const DeviceChunk& c = *m_chunks[chunk];
    functor.set_controls(targets, controls, c.stream);
    functor.set_matrix(matrix, dagger, c.stream);
    const ChunkSlice slice = chunk_slice(c.offset, c.length, unsigned(targets.size()));
    m_runtime.launch_gate(functor.kind(), functor.record(), launch_geometry(items), items,
                          slice.first, slice.count, m_chunks.size() > 1, c.stream);
}

// ---- measurement ------------------------------------------------------------

std::size_t DeviceQPU::summing_chunk(std::size_t qubit) const {
    // Returns the first chunk whose cumulative length reaches 2^qubit, or the last chunk. With
    // lengths 4 and 4, qubit 2 reaches 4 at chunk 0.
    std::size_t index = 0;
    std::uint64_t covered = 0;
    for (; index + 1 < m_chunks.size(); ++index) {
        covered += m_chunks[index]->length;
        if (covered >= (std::uint64_t(1) << qubit)) break;
    }
    return index;
}

int DeviceQPU::qubit_measure(std::size_t qubit) {
    if (qubit >= m_qubit_num || m_chunks.empty()) throw std::runtime_error("qubit measure error.");
    DeviceChunk& c = *m_chunks[summing_chunk(qubit)];
    const bool spread = m_chunks.size() > 1;
    m_runtime.set_device(c.device);

    // Both branch weights, as the CPU state sums them: after P0 or P1 the
    // state need not be normalised, and a branch of weight zero is never chosen.
    const std::uint64_t items = std::uint64_t(1) << (m_qubit_num - 1);
    c.measure->set_qubits({qubit}, 1, c.stream);
    c.measure->select_outcome(false);
    const double p0 = m_runtime.sum_measure(c.measure->record(), items, spread, c.stream);
    c.measure->select_outcome(true);
    const double p1 = m_runtime.sum_measure(c.measure->record(), items, spread, c.stream);
    m_runtime.synchronize(c.stream);
    const double total = p0 + p1;
    if (!std::isfinite(total))
        throw std::runtime_error("DeviceQPU::qubit_measure: the state's norm is not finite.");
    if (!(total > 0.0))
        throw std::runtime_error("DeviceQPU::qubit_measure: the state has zero norm.");

    // A raw draw scaled by 2^-64. With p0 = 0.25, p1 = 0.75 and r = 0.3, 0.3 > 0.25 gives outcome
    // 1.
    const double r = double(Tavro3::thread_random_engine()()) * 0x1p-64;
    bool outcome;
    if (p1 == 0.0)
        outcome = false;
    else if (p0 == 0.0)
        outcome = true;
    else
        outcome = r * total > p0;
    // Scales the kept branch back to unit norm; with p1 = 0.75 the factor is 1/sqrt(0.75).
    const double factor = 1.0 / std::sqrt(outcome ? p1 : p0);

    c.normalize->set_outcome(factor, outcome);
    c.normalize->set_qubits({qubit}, 1, c.stream);
    m_runtime.normalize(c.normalize->record(), items, spread, c.stream);
    m_runtime.synchronize(c.stream);
    return outcome ? 1 : 0;
}

// ---- expectation of a Hermitian matrix ---------------------------------------

double DeviceQPU::expectation(const Matrix& hermitian, const Qubits& targets) {
    if (m_chunks.empty()) throw std::runtime_error("GPUQVM: the state is not prepared.");
    if (targets.empty() || targets.size() > 2)
        throw std::runtime_error("GPUQVM: an expectation takes one or two target qubits.");
    check_gate(targets, targets.size(), hermitian.size(), true);
    // The chunk is chosen by the highest target, as summing_chunk does for a measurement.
    DeviceChunk& c = *m_chunks[summing_chunk(*std::max_element(targets.begin(), targets.end()))];
    m_runtime.set_device(c.device);
    // The controlled oracle's record with no controls addresses the groups of
    // the targets as a dense gate does; nothing is launched on it here.
    c.controlled_oracle->set_controls(targets, {}, c.stream);
    c.controlled_oracle->set_matrix(hermitian, false, c.stream);
    const std::uint64_t items = std::uint64_t(1) << (m_qubit_num - targets.size());
    // The sum is computed on that chunk's stream and is waited for before it is returned.
    const double sum = m_runtime.sum_expectation(c.controlled_oracle->record(), items,
                                                 m_chunks.size() > 1, c.stream);
    m_runtime.synchronize(c.stream);
    return sum;
}
