// Projective residuals of a unitary fold, evaluated on determinants instead
// of on the transformed operator.
//
//   H̄          Σ_{n=0..N} (1/n!) adⁿ(H), ad(X) = [X, σ]: the truncated series
//              of the similarity transform
//   residual   r_μ = <HF|τ_μ† H̄|HF>, the Hartree-Fock value of τ_μ† H̄. As
//              τ_μ|HF> = ±|D_μ>, every residual is one entry of the vector
//              H̄|HF>: r_μ = ±<D_μ|H̄|HF>.
//   span       H̄|HF> is formed in the span of the determinants that the
//              generators' terms (and their adjoints) reach from HF. The span
//              is closed under σ and σ†, so σ acts exactly on it and only the
//              entries of H inside it matter:
//                H̄|D> = Σ_j ((−1)^j / j!) σ^j H Σ_{k ≤ N−j} σ^k|D> / k!.
//
// Determinants are bit masks over spin-orbitals 0..63 (determinants.hpp). The
// result equals the operator route up to rounding; it does not drop the small
// coefficients that the operator route prunes on its way.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/opmap.hpp"

namespace karvel::core {

class ResidualSpan {
 public:
  struct Limits {
    size_t max_determinants = size_t(1) << 21;
    size_t max_references = size_t(1) << 17;
    size_t max_readouts = size_t(1) << 21;
    size_t max_h_entries = size_t(1) << 26;
  };

  // The spans of one solve: Hamiltonian h, the generators whose weighted sum
  // forms σ, one excitation term per residual, the occupied spin-orbitals
  // (sorted, distinct) and the number of nested commutators. Null when the
  // case does not fit: an index of 64 or more, an excitation that is not one
  // string of distinct spin-orbitals, or spans beyond `limits`.
  static std::unique_ptr<ResidualSpan> build(const OpMap& h, const std::vector<OpMap>& generators,
                                             const std::vector<Term>& excitations,
                                             const std::vector<int>& occupied_sorted, long long n_comm,
                                             const Limits& limits);
  static std::unique_ptr<ResidualSpan> build(const OpMap& h, const std::vector<OpMap>& generators,
                                             const std::vector<Term>& excitations,
                                             const std::vector<int>& occupied_sorted, long long n_comm) {
    return build(h, generators, excitations, occupied_sorted, n_comm, Limits{});
  }

  // <HF|τ_μ† H̄|HF> for every excitation, in order, for σ = `sigma`, whose terms
  // must all be terms of the generators; false (and nothing written) when one
  // is not.
  bool residuals(const OpMap& sigma, std::vector<cplx>& out) const;

 private:
  struct Reference {
    uint32_t det;   // global index of D
    uint32_t comp;  // its span
  };
  struct Readout {
    uint32_t ref;     // the reference (HF)
    uint32_t target;  // global index of D_μ
    double weight;    // the sign of τ_μ|HF>
  };

  // A sparse matrix on the determinants, by column (entries in one span).
  struct Columns {
    std::vector<size_t> start;
    std::vector<uint32_t> row;
    std::vector<cplx> val;
  };
  // y += M x on the span `comp`, x and y indexed locally.
  void apply(const Columns& m, uint32_t comp, const std::vector<cplx>& x, std::vector<cplx>& y) const;
  long find(uint64_t det) const;

  long long n_comm_ = 0;
  std::vector<uint64_t> dets_;
  std::vector<uint32_t> comp_of_, local_of_;
  std::vector<std::vector<uint32_t>> comps_;  // global indices of each span
  std::vector<int32_t> index_;                 // open addressing over dets_
  Columns h_;                                  // H restricted to the spans
  std::vector<Reference> refs_;
  std::vector<size_t> ref_reads_start_;        // per reference, into ref_reads_
  std::vector<uint32_t> ref_reads_;            // readouts of each reference
  std::vector<Readout> readouts_;
  std::vector<size_t> readout_start_;          // per excitation, into readouts_
};

}  // namespace karvel::core
