#pragma once
// Weyl decomposition of a two-qubit unitary:
//
//   U = e^{i global_phase} (k1_left (x) k1_right) Ud(a, b, c) (k2_left (x) k2_right),
//   Ud(a, b, c) = exp(i (a XX + b YY + c ZZ)),  pi/4 >= a >= b >= |c|.
//
// Index bit 0 of the 4x4 matrix is the pair's first qubit, bit 1 the second;
// A (x) B puts A on bit 1. The "left" factors act on bit 1, the "right" factors
// on bit 0; in time order k2 runs first, then Ud, then k1.
//
// After the coordinates are brought into the Weyl chamber, coordinates within
// fidelity 0.999999999 of a special family (identity, SWAP, partial SWAP,
// controlled, mirror-controlled, a = b, b = c, c = -b) are snapped onto it and
// the local factors rewritten into a canonical shape; the global phase is then
// corrected for the snap. Away from the families the record reproduces U to
// floating-point precision; after a snap, to the snapped fidelity.
//
// The diagonalisation inside is seeded at random, so local factors and phase
// (never the coordinates, except the sign of c on the a = pi/4 face) can differ
// between runs on the same U; each record reproduces U.
#include <Eigen/Dense>

namespace Tavro3 {

class TwoQubitWeylDecomposition {
public:
    double a = 0.0;
    double b = 0.0;
    double c = 0.0;
    double global_phase = 0.0;
    // 2x2 once filled; 0x0 in an empty record.
    Eigen::MatrixXcd k1_left;
    Eigen::MatrixXcd k1_right;
    Eigen::MatrixXcd k2_left;
    Eigen::MatrixXcd k2_right;
    // Set only by the SWAP form when the snapped c was not positive; it changes
    // the final phase correction.
    bool flipped = false;

    // The empty record.
    TwoQubitWeylDecomposition();
    // The record of u (see compute).
    explicit TwoQubitWeylDecomposition(const Eigen::MatrixXcd& u);

    // Fills every field from the 4x4 unitary u. Throws std::invalid_argument
    // "Expected a 4x4 matrix for target." for any other size, before reading
    // it; passes on the runtime errors of the diagonalisation (among them
    // "Eigen decomposition failed!" for a u that is not unitary to about
    // 1e-14) and of the product split.
    void compute(const Eigen::MatrixXcd& u);

    // Whether Ud(x, y, z) lies within average gate fidelity 0.999999999 of
    // Ud(a, b, c) of this record.
    bool within_fidelity(double x, double y, double z) const;
    // The p of the partial-SWAP point (p, p, p) closest to (x, y, z).
    static double partial_swap_coordinate(double x, double y, double z);

    // The special forms. Each sets the coordinates to its family's exact values
    // and rewrites the factors (and phase) so that the product is unchanged up
    // to the coordinate change; compute corrects the phase for that change.
    void specialize_identity();
    void specialize_swap();
    void specialize_partial_swap();
    void specialize_partial_swap_flipped();
    void specialize_controlled();
    void specialize_mirror_controlled();
    void specialize_aab();
    void specialize_abb();
    void specialize_ab_minus_b();

private:
    // Tests the special families in order and runs the first form that fits.
    void specialize();
};

}  // namespace Tavro3
