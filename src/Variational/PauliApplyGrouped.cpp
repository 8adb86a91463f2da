// A whole Pauli operator applied to a state in one tiled pass.
//
// Applying the terms one by one walks the state and the output once per term.
// Here the terms are grouped by X mask (all diagonal and identity terms form
// one group) and the output is walked once, in tiles of B = 2^10 amplitudes.
// For a tile starting at `base` (a multiple of B) and an offset k < B, the
// bits of base and k do not overlap, so for every term
//     s(base + k) = s(base) * s(k)   and   (base + k) ^ x = (base ^ x_high) + (k ^ x_low),
// x_high and x_low being the bits of the X mask at or above B and below it.
// Within one group, the weighted sign sum  a(j) = sum_t w_t s_t(j)  splits into
//   - terms whose Z mask has no bit below B: one constant per tile;
//   - terms whose Z mask has bits only below B: a table over k, the same in
//     every tile, for groups of two or more such terms (the tables of a few
//     MiB of groups at a time: see kTableBytes); with one term, evaluated
//     per index;
//   - the other terms: evaluated per index, their weights signed once per tile.
// Each group then adds a(base + k) * state[(base ^ x_high) + (k ^ x_low)] to
// out[base + k]. A tile of the output stays in cache while every group adds
// into it, and each group reads one tile of the state.
//
// The tiles are handed out in runs of about the same amount of work, one
// parallel region per run, and Ctrl-C is checked between runs: an operator of
// thousands of terms on a large state takes many seconds per pass.
//
// The sums a(j) add weights of both signs, and with coefficients near the
// largest double they can overflow at an index where the terms cancel, or
// where the amplitude they multiply is zero (inf * 0 = NaN), although each
// term's product and the exact result are finite. When the magnitudes of all
// the weights add up to more than 2^kWeightRoomExponent, the pass works with
// the weights divided by a power of two 2^shift that brings their total under
// it, and multiplies by 2^shift once per result: the expectation at the end,
// and each amplitude of the output once all the groups have added to it.
// Dividing by a power of two is exact (a weight below 2^(shift - 1022) loses
// bits, far below the rounding of the large ones); the usual pass has shift 0
// and is unchanged. Every partial sum is then bounded by 2^kWeightRoomExponent
// times the squared norm of the state (expectation) or its largest amplitude
// (output), so for a state of norm about 1 an infinite result means that the
// exact one is past the largest double.
#include <algorithm>
#include <cmath>
#include <vector>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Variational/PauliApply.h"
#include "Variational/PauliTermScan.h"

namespace Tavro3 {
namespace PauliKernels {

namespace {

using cd = std::complex<double>;

constexpr std::size_t kTileBits = 10;

// 2^1021, an eighth of the largest double: room for a norm a little above 1
// and for the doubled overlap of flip-only groups.
constexpr int kWeightRoomExponent = 1021;

// The sum of the numbers divided by 2^shift.
double scaled_sum(const std::vector<double>& numbers, int shift) {
    double sum = 0.0;
    for (double x : numbers) sum += std::ldexp(x, -shift);
    return sum;
}

cd scaled_down(cd w, int shift) {
    return shift == 0 ? w : cd(std::ldexp(w.real(), -shift), std::ldexp(w.imag(), -shift));
}

struct SignedWeight {
    std::uint64_t z;
    cd w;
};

// The terms that share one X mask, split as described above. Its terms are
// ranges of the pass's weight list: [begin, tile_end) constant per tile, then
// `below` terms whose Z letters lie below the tile, then the others up to
// `end`. While the group has an offset table, the per-index terms start at
// index_begin, past the below-tile terms; otherwise at tile_end.
struct Group {
    std::uint64_t x_high = 0;
    std::uint64_t x_low = 0;
    std::size_t begin = 0;
    std::size_t tile_end = 0;
    std::size_t below = 0;
    std::size_t index_begin = 0;
    std::size_t end = 0;
    const cd* offset_table = nullptr;  // sum over the below-tile terms; may be absent
    bool flips_only = false;           // a non-zero X mask, every Z mask empty
    cd flip_weight{0.0, 0.0};          // then: the sum of the weights
};

// A term while the groups are made: its X mask and place in the list beside
// its signed weight.
struct SortedTerm {
    std::uint64_t x;
    std::size_t place;
    SignedWeight m;
};

// The offset tables of a pass hold at most this many bytes at once. A table
// saves one sign evaluation per amplitude and below-tile term of its group,
// and is read in full for every tile; an operator of many small groups would
// hold one per group. So the groups are taken in batches whose tables fit
// (see Pass::batches), each batch walking the whole state.
constexpr std::size_t kTableBytes = std::size_t{4} << 20;

std::size_t most_tables(std::size_t tile) { return kTableBytes / (tile * sizeof(cd)); }

bool wants_table(const Group& g) { return g.below >= 2; }

// The groups of a pass and their terms' weights.
struct Groups {
    std::vector<Group> list;
    std::vector<SignedWeight> weights;
};

// The groups of the terms, their weights divided by 2^shift; no tables yet.
Groups make_groups(const std::vector<WeightedTerm>& terms, std::size_t tile, int shift) {
    const std::uint64_t low_bits = tile - 1;
    std::vector<SortedTerm> sorted;
    sorted.reserve(terms.size());
    for (const WeightedTerm& t : terms)
        sorted.push_back(
            {t.layout.x_mask, sorted.size(), {t.layout.z_mask, scaled_down(t.weight, shift)}});
    // Terms keep their order within a group, so that the sums round the same
    // way every time; sorted in place, without a buffer.
    std::sort(sorted.begin(), sorted.end(), [](const SortedTerm& a, const SortedTerm& b) {
        return a.x != b.x ? a.x < b.x : a.place < b.place;
    });
    std::size_t count = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) count += i == 0 || sorted[i].x != sorted[i - 1].x;

    Groups groups;
    groups.list.reserve(count);
    groups.weights.resize(sorted.size());
    std::size_t at = 0;  // next free slot of the weight list
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i;
        while (j < sorted.size() && sorted[j].x == sorted[i].x) ++j;
        Group g;
        const std::uint64_t x = sorted[i].x;
        g.x_high = x & ~low_bits;
        g.x_low = x & low_bits;
        g.flips_only = x != 0;
        g.begin = at;
        for (std::size_t k = i; k < j; ++k) {
            const SignedWeight& m = sorted[k].m;
            g.flips_only = g.flips_only && m.z == 0;
            g.flip_weight += m.w;
            if ((m.z & low_bits) == 0) groups.weights[at++] = m;
        }
        g.tile_end = at;
        g.index_begin = at;
        // The below-tile terms come first in the per-index range, so that a
        // table can take them over by moving index_begin past them.
        for (std::size_t k = i; k < j; ++k) {
            const SignedWeight& m = sorted[k].m;
            if ((m.z & low_bits) != 0 && (m.z & ~low_bits) == 0) groups.weights[at++] = m;
        }
        g.below = at - g.index_begin;
        for (std::size_t k = i; k < j; ++k) {
            const SignedWeight& m = sorted[k].m;
            if ((m.z & low_bits) != 0 && (m.z & ~low_bits) != 0) groups.weights[at++] = m;
        }
        g.end = at;
        groups.list.push_back(g);
        i = j;
    }
    return groups;
}

// The offsets of a tile in blocks of this many: a term's sign at offset
// k = h + l (h a multiple of the block, l below it) is s(h) * s(l), so the
// term's signed weight at each l is worked out once per tile and each block
// multiplies the pattern by s(h).
constexpr std::size_t kSignBlock = 16;

// s(j) as 1.0 or -1.0, for sign arithmetic without a branch: the parity of
// a random mask is unpredictable, and a branch on it is mispredicted about
// every other time.
inline double sign_value(std::uint64_t j, std::uint64_t z) {
#if defined(__GNUC__) || defined(__clang__)
    return 1.0 - 2.0 * double(__builtin_parityll(j & z));
#else
    return sign(j, z);
#endif
}

// What one thread works in: a term's signed weights over one block, a tile
// of partial sums and, for a pass with scaled-down weights, the output tile
// before it is scaled up.
struct Scratch {
    std::vector<cd> pattern;
    std::vector<cd> partial;
    std::vector<cd> tile_sum;
};

// Visits one group over the tile at `base`: use(k, a, src[k ^ x_low]) for
// every offset k, a being the group's weighted sign sum at base + k and src
// the state's tile at base ^ x_high. At every offset the sum starts from the
// per-tile constant plus the table entry and adds the per-index terms' signed
// weights in group order (multiplying by a sign is exact), so it does not
// depend on which thread takes the tile.
template <typename Use>
void visit_group(const cd* state, std::uint64_t base, std::size_t tile, const Group& g,
                 const SignedWeight* weights, Scratch& scratch, Use&& use) {
    const cd* src = state + (base ^ g.x_high);
    cd c(0.0, 0.0);
    for (std::size_t t = g.begin; t < g.tile_end; ++t)
        c += sign(base, weights[t].z) * weights[t].w;
    const std::uint64_t xl = g.x_low;
    const SignedWeight* per_index = weights + g.index_begin;
    const std::size_t n_index = g.end - g.index_begin;

    if (n_index == 0 && !g.offset_table) {
        if (xl == 0)  // contiguous: a loop the compiler can vectorise
            for (std::size_t k = 0; k < tile; ++k) use(k, c, src[k]);
        else
            for (std::size_t k = 0; k < tile; ++k) use(k, c, src[k ^ xl]);
        return;
    }
    // Each per-index term adds its signed weight to every offset's partial
    // sum in turn: a loop without a dependence from one offset to the next,
    // where summing the terms at each offset would wait on every addition.
    const cd* table = g.offset_table;
    double* partial = reinterpret_cast<double*>(scratch.partial.data());
    for (std::size_t k = 0; k < tile; ++k) {
        const cd a = table ? c + table[k] : c;
        partial[2 * k] = a.real();
        partial[2 * k + 1] = a.imag();
    }
    const std::size_t block = std::min(tile, kSignBlock);
    double* pattern = reinterpret_cast<double*>(scratch.pattern.data());
    for (std::size_t t = 0; t < n_index; ++t) {
        const std::uint64_t z = per_index[t].z;
        const cd w = sign(base, z) * per_index[t].w;
        for (std::size_t l = 0; l < block; ++l) {
            const double s = sign_value(l, z);
            pattern[2 * l] = s * w.real();
            pattern[2 * l + 1] = s * w.imag();
        }
        for (std::size_t h = 0; h < tile; h += block) {
            const double s = sign_value(h, z);
            double* p = partial + 2 * h;
            for (std::size_t i = 0; i < 2 * block; ++i) p[i] += s * pattern[i];
        }
    }
    for (std::size_t k = 0; k < tile; ++k)
        use(k, cd(partial[2 * k], partial[2 * k + 1]), src[k ^ xl]);
}

// Adds one group's contribution over the tile at `base` to dst[0, tile).
void add_group(const cd* state, std::uint64_t base, std::size_t tile, const Group& g,
               const SignedWeight* weights, cd* dst, Scratch& scratch) {
    visit_group(state, base, tile, g, weights, scratch,
                [dst](std::size_t k, cd a, cd s) { dst[k] += mul(a, s); });
}

// Re of one group's part of <state| H |state> over the tile at `base`.
double group_overlap(const cd* state, std::uint64_t base, std::size_t tile, const Group& g,
                     const SignedWeight* weights, Scratch& scratch) {
    const cd* bra = state + base;
    double sum = 0.0;
    visit_group(state, base, tile, g, weights, scratch, [bra, &sum](std::size_t k, cd a, cd s) {
        const cd as = mul(a, s);
        sum += bra[k].real() * as.real() + bra[k].imag() * as.imag();
    });
    return sum;
}

// sum over k < tile of Re(conj(bra[k]) * src[k ^ xl]). Below the lowest bit
// of xl the flip keeps runs contiguous, so each run is a dot product of the
// real and imaginary parts taken as one array of doubles; with bit 0 in xl,
// the runs hold adjacent pairs taken crosswise. Four partial sums keep
// consecutive steps independent.
double real_overlap(const cd* bra, const cd* src, std::uint64_t xl, std::size_t tile) {
    double acc[4] = {0.0, 0.0, 0.0, 0.0};
    const bool crosswise = (xl & 1u) != 0;
    const std::uint64_t flip = xl & ~std::uint64_t{1};
    const std::size_t run = flip ? std::size_t(flip & (~flip + 1)) : tile;
    for (std::size_t j = 0; j < tile; j += run) {
        const double* b = reinterpret_cast<const double*>(bra + j);
        const double* s = reinterpret_cast<const double*>(src + (j ^ flip));
        const std::size_t doubles = 2 * run;
        if (crosswise) {  // b[2m] with s[2m + 1] and b[2m + 1] with s[2m]
            for (std::size_t i = 0; i < doubles; i += 4) {
                acc[0] += b[i] * s[i + 2];
                acc[1] += b[i + 1] * s[i + 3];
                acc[2] += b[i + 2] * s[i];
                acc[3] += b[i + 3] * s[i + 1];
            }
            continue;
        }
        std::size_t i = 0;
        for (; i + 4 <= doubles; i += 4) {
            acc[0] += b[i] * s[i];
            acc[1] += b[i + 1] * s[i + 1];
            acc[2] += b[i + 2] * s[i + 2];
            acc[3] += b[i + 3] * s[i + 3];
        }
        for (; i < doubles; ++i) acc[i & 3] += b[i] * s[i];
    }
    return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// Re of one group's part of <state| H |state> over the tile at `base`. A group
// of X strings only (no Z or Y letters) has one weight c everywhere, and the
// image of every index pair (j, j ^ x) is the pair itself, so the sum over
// the state is real: c times the real overlap. For a flip above the tile, a
// pair of tiles gives twice the real overlap of one of them; the other is
// skipped.
double group_expectation(const cd* state, std::uint64_t base, std::size_t tile, const Group& g,
                         const SignedWeight* weights, Scratch& scratch) {
    if (!g.flips_only) return group_overlap(state, base, tile, g, weights, scratch);
    double factor = 1.0;
    if (g.x_high) {
        std::uint64_t top = g.x_high;  // its highest bit
        while (top & (top - 1)) top &= top - 1;
        if (base & top) return 0.0;
        factor = 2.0;
    }
    return factor * g.flip_weight.real() *
           real_overlap(state + base, state + (base ^ g.x_high), g.x_low, tile);
}

// Amplitude updates one thread does in one run of tiles: about a tenth of a
// second, so that a stop request is seen well within a second, while the
// parallel region and the barrier that end each run cost next to nothing.
// Within a run the threads take tiles as they finish them, so that a thread
// the machine holds back delays its run by a few tiles at most.
constexpr std::uint64_t kUpdatesPerThreadAndRun = std::uint64_t{1} << 26;

// A range of the groups that walk the state together.
struct Batch {
    std::size_t first;
    std::size_t last;
};

// Tiles per run of a batch: a multiple of the thread count, all tiles when
// the batch is light.
std::int64_t tiles_per_run(const std::vector<Group>& groups, Batch batch, std::size_t tile,
                           int threads, std::int64_t tiles) {
    std::uint64_t per_amplitude = 0;  // updates per amplitude and tile
    for (std::size_t k = batch.first; k < batch.last; ++k)
        per_amplitude += 1 + (groups[k].end - groups[k].index_begin);
    const std::uint64_t per_tile = std::max<std::uint64_t>(1, per_amplitude * tile);
    const std::uint64_t team = static_cast<std::uint64_t>(std::max(threads, 1));
    const std::uint64_t per_thread = std::max<std::uint64_t>(1, kUpdatesPerThreadAndRun / per_tile);
    const std::uint64_t run = per_thread * team;
    return run >= static_cast<std::uint64_t>(tiles) ? tiles : static_cast<std::int64_t>(run);
}

// Tiles a thread takes at once: about 16 takes per thread and run, so that
// light tiles do not pay for the hand-out.
std::int64_t tiles_per_take(std::int64_t tiles_in_run, int threads) {
    return std::max<std::int64_t>(1, tiles_in_run / (16 * std::max(threads, 1)));
}

// The tiles of one pass over a state and the groups every tile receives.
struct Pass {
    std::size_t tile;
    int shift;  // the groups' weights are the terms' divided by 2^shift
    Groups groups;
    std::int64_t tiles;
    LargeVector<cd> tables;  // the offset tables of the present batch

    Pass(const std::vector<WeightedTerm>& terms, const std::vector<double>& constants,
         std::size_t size)
        : tile(std::min<std::size_t>(size, std::size_t{1} << kTileBits)),
          shift(weight_shift(terms, constants)),
          groups(make_groups(terms, tile, shift)),
          tiles(static_cast<std::int64_t>(size / tile)) {}

    // The batches of groups, in group order. `whole`: one batch of every
    // group, in which the first groups that want a table get one while the
    // budget lasts; otherwise as many batches as it takes for each to give a
    // table to every group that wants one.
    std::vector<Batch> batches(bool whole) const {
        const std::size_t most = most_tables(tile);
        std::vector<Batch> out;
        std::size_t first = 0, tabled = 0;
        for (std::size_t k = 0; k < groups.list.size(); ++k) {
            if (!wants_table(groups.list[k])) continue;
            if (!whole && tabled == most) {
                out.push_back({first, k});
                first = k;
                tabled = 0;
            }
            ++tabled;
        }
        out.push_back({first, groups.list.size()});
        return out;
    }

    // Gives the batch's groups their tables, built on `threads` threads: as
    // many as the budget holds, in group order.
    void make_tables(Batch batch, int threads) {
        const std::size_t most = most_tables(tile);
        std::vector<std::size_t> tabled;
        for (std::size_t k = batch.first; k < batch.last; ++k) {
            Group& g = groups.list[k];
            g.offset_table = nullptr;
            g.index_begin = g.tile_end;
            if (wants_table(g) && tabled.size() < most) tabled.push_back(k);
        }
        if (tabled.empty()) return;
        check_cancelled();
        if (tables.size() < tabled.size() * tile) tables.resize(tabled.size() * tile);
        const SignedWeight* weights = groups.weights.data();
        const auto count = static_cast<std::int64_t>(tabled.size());
#pragma omp parallel for num_threads(threads) if (threads > 1) schedule(dynamic)
        for (std::int64_t c = 0; c < count; ++c) {
            Group& g = groups.list[tabled[std::size_t(c)]];
            cd* table = tables.data() + std::size_t(c) * tile;
            const std::size_t below_end = g.tile_end + g.below;
            for (std::size_t k = 0; k < tile; ++k) {
                cd sum(0.0, 0.0);
                for (std::size_t t = g.tile_end; t < below_end; ++t)
                    sum += sign(k, weights[t].z) * weights[t].w;
                table[k] = sum;
            }
            g.offset_table = table;
            g.index_begin = below_end;
        }
    }

    // visit(b, base, scratch) for every tile b at amplitude `base`, `run`
    // tiles at a time: a Ctrl-C check before each run, one parallel region
    // per run in which the threads take tiles as they finish them, and
    // after_run(first, last) on the calling thread once tiles [first, last)
    // are done.
    // `direct`: the tiles need no scratch tile of their own.
    template <typename Visit, typename AfterRun>
    void visit(std::int64_t run, int threads, bool direct, Visit&& visit_tile,
               AfterRun&& after_run) const {
        for (std::int64_t first = 0; first < tiles; first += run) {
            check_cancelled();
            const std::int64_t last = std::min(tiles, first + run);
            const std::int64_t chunk = tiles_per_take(last - first, threads);
#pragma omp parallel num_threads(threads) if (threads > 1)
            {
                Scratch scratch;
                scratch.pattern.resize(std::min(tile, kSignBlock));
                scratch.partial.resize(tile);
                if (!direct) scratch.tile_sum.resize(tile);
#pragma omp for schedule(dynamic, chunk)
                for (std::int64_t b = first; b < last; ++b)
                    visit_tile(b, static_cast<std::uint64_t>(b) * tile, scratch);
            }
            after_run(first, last);
        }
    }

    std::int64_t run(Batch batch, int threads) const {
        return tiles_per_run(groups.list, batch, tile, threads, tiles);
    }
};

}  // namespace

int weight_shift(const std::vector<WeightedTerm>& terms, const std::vector<double>& constants) {
    double total = 0.0;
    for (const WeightedTerm& t : terms)
        total += std::abs(t.weight.real()) * kMagnitudeScale +
                 std::abs(t.weight.imag()) * kMagnitudeScale;
    for (double c : constants) total += std::abs(c) * kMagnitudeScale;
    return weight_shift(total);
}

int weight_shift(double scaled_magnitudes) {
    static_assert(kMagnitudeScale == 0x1p-64, "the exponent below is that of the scale");
    if (!(scaled_magnitudes > 0.0)) return 0;
    int e = 0;
    std::frexp(scaled_magnitudes, &e);  // the magnitudes add up to less than 2^(e + 64)
    return std::max(0, e + 64 - kWeightRoomExponent);
}

std::size_t flip_groups(const std::vector<WeightedTerm>& terms) {
    std::vector<std::uint64_t> masks;
    masks.reserve(terms.size());
    for (const WeightedTerm& t : terms) masks.push_back(t.layout.x_mask);
    std::sort(masks.begin(), masks.end());
    return static_cast<std::size_t>(std::unique(masks.begin(), masks.end()) - masks.begin());
}

int apply_terms_grouped(const cd* state, std::size_t size, const std::vector<WeightedTerm>& terms,
                        cd* out, int threads, bool scaled_down) {
    if (size == 0 || terms.empty()) return 0;
    Pass pass(terms, {}, size);
    const bool direct = pass.shift == 0 || scaled_down;
    const SignedWeight* weights = pass.groups.weights.data();
    const std::vector<Group>& groups = pass.groups.list;
    // Each amplitude of `out` receives the groups in group order, batch after
    // batch. Scaled-down weights need every group in one tile sum before it
    // is scaled up: one batch then, its tables within the budget.
    for (const Batch batch : pass.batches(!direct)) {
        pass.make_tables(batch, threads);
        // Each tile of `out` is written by one thread, whichever takes it.
        pass.visit(
            pass.run(batch, threads), threads, direct,
            [&](std::int64_t, std::uint64_t base, Scratch& scratch) {
                if (direct) {
                    for (std::size_t k = batch.first; k < batch.last; ++k)
                        add_group(state, base, pass.tile, groups[k], weights, out + base, scratch);
                    return;
                }
                // Scaled-down weights: the groups add into a tile of their own,
                // scaled up once when every group has added to it.
                cd* sum = scratch.tile_sum.data();
                std::fill(sum, sum + pass.tile, cd(0.0, 0.0));
                for (std::size_t k = batch.first; k < batch.last; ++k)
                    add_group(state, base, pass.tile, groups[k], weights, sum, scratch);
                const double up = std::ldexp(1.0, pass.shift);
                for (std::size_t k = 0; k < pass.tile; ++k) out[base + k] += up * sum[k];
            },
            [](std::int64_t, std::int64_t) {});
    }
    return scaled_down ? pass.shift : 0;
}

double expectation_terms_grouped(const cd* state, std::size_t size,
                                 const std::vector<WeightedTerm>& terms,
                                 const std::vector<double>& constants, int threads) {
    if (size == 0 || terms.empty()) {
        const int shift = weight_shift({}, constants);
        return std::ldexp(scaled_sum(constants, shift), shift);
    }
    Pass pass(terms, constants, size);
    const double constant = scaled_sum(constants, pass.shift);
    const SignedWeight* weights = pass.groups.weights.data();
    const std::vector<Group>& groups = pass.groups.list;
    const std::vector<Batch> batches = pass.batches(false);
    // One sum per tile, the groups added to it in group order, and the sums
    // added in tile order: the result does not depend on which thread took
    // which tile, nor on the number of threads or batches. With one batch the
    // sums of a run are added once it is done; with more, every tile's sum is
    // kept until the last batch.
    const bool kept = batches.size() > 1;
    std::vector<double> tile_sums(kept ? static_cast<std::size_t>(pass.tiles) : 0, 0.0);
    double sum = 0.0;
    for (const Batch batch : batches) {
        pass.make_tables(batch, threads);
        const std::int64_t run = pass.run(batch, threads);
        if (!kept) tile_sums.assign(static_cast<std::size_t>(run), 0.0);
        pass.visit(
            run, threads, true,
            [&](std::int64_t b, std::uint64_t base, Scratch& scratch) {
                const std::size_t slot = static_cast<std::size_t>(kept ? b : b % run);
                double part = kept ? tile_sums[slot] : 0.0;
                for (std::size_t k = batch.first; k < batch.last; ++k)
                    part += group_expectation(state, base, pass.tile, groups[k], weights, scratch);
                tile_sums[slot] = part;
            },
            [&](std::int64_t first, std::int64_t last) {
                if (kept) return;
                for (std::int64_t b = first; b < last; ++b)
                    sum += tile_sums[static_cast<std::size_t>(b - first)];
            });
    }
    if (kept)
        for (double part : tile_sums) sum += part;
    return std::ldexp(constant + sum, pass.shift);
}

}  // namespace PauliKernels

namespace {

// The heap space of a list of `count` elements of `element` bytes: at most
// its payload and the allocator's block header, rounded up to 16 bytes.
double vector_bytes(std::size_t count, std::size_t element) {
    return count == 0 ? 0.0 : double(count) * double(element) + 32.0;
}

}  // namespace

double pauli_pass_scratch_bytes(std::size_t terms, std::size_t size, int threads) {
    using namespace PauliKernels;
    if (terms == 0 || size == 0) return 0.0;
    const std::size_t tile = std::min<std::size_t>(size, std::size_t{1} << kTileBits);
    // Groups have distinct X masks, each below the state's length.
    const std::size_t groups = std::min(terms, size);
    const double tables = double(std::min({terms / 2, groups, most_tables(tile)}));
    const double team = double(std::max(threads, 1));
    // A run gives each thread at most kUpdatesPerThreadAndRun updates, at
    // least one per amplitude of a tile.
    const std::size_t run_tiles =
        std::min(size / tile, std::size_t(kUpdatesPerThreadAndRun / tile) *
                                  std::size_t(std::max(threads, 1)));
    return vector_bytes(terms, sizeof(WeightedTerm)) +      // the scanned terms
           merge_scratch_bytes(terms) +                     // texts naming one term
           vector_bytes(1, sizeof(double)) +                // the identity term's coefficient
           vector_bytes(terms, sizeof(SortedTerm)) +        // sorted by X mask
           vector_bytes(terms, sizeof(SignedWeight)) +      // the groups' weight list
           vector_bytes(groups, sizeof(Group)) +
           tables * double(tile) * double(sizeof(cd)) +
           vector_bytes(terms / 2 > most_tables(tile) ? size / tile : run_tiles,
                        sizeof(double)) +                   // per-tile sums
           vector_bytes(groups / most_tables(tile) + 1, sizeof(Batch)) +
           vector_bytes(std::min(groups, most_tables(tile)), sizeof(std::size_t)) +
           team * (vector_bytes(std::min(tile, kSignBlock), sizeof(cd)) +
                   2.0 * vector_bytes(tile, sizeof(cd)));
}

}  // namespace Tavro3
