// Projective residuals of a unitary fold, evaluated on determinants instead
// of on the transformed operator.
//
//   H̄          Σ_{n=0..N} (1/n!) adⁿ(H), ad(X) = [X, σ]: the truncated series
//              of the similarity transform
//   residual   r_μ = <HF|τ_μ† H̄|HF>, the Hartree-Fock value of τ_μ† H̄. As
//              τ_μ|HF> = ±|D_μ>, every residual is one entry of the vector
//              H̄|HF>: r_μ = ±<D_μ|H̄|HF>.
//   span       H̄|HF> is formed on the determinants that the generators'
//              terms (and their adjoints), the moves, reach from HF:
//                H̄|HF> = Σ_{j+k ≤ N} ((−1)^j / (j! k!)) σ^j H σ^k|HF>.
//   depth      the fewest moves from HF to a determinant. A move changes it
//              by at most one, σ^k|HF> lies within depth k, and σ^j brings a
//              determinant to some D_μ (depth 1) only from within depth j+1:
//              so only the determinants within depth N+1 matter, H only
//              between determinants whose depths add up to at most N+1, and
//              σ only into determinants within depth N. The residuals are
//              those of the whole span bit for bit, from a span that grows
//              with N.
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
    size_t max_readouts = size_t(1) << 21;
    size_t max_h_entries = size_t(1) << 26;
  };

  // The span of one solve: Hamiltonian h, the generators whose weighted sum
  // forms σ, one excitation term per residual, the occupied spin-orbitals
  // (sorted, distinct) and the number of nested commutators. Null when the
  // case does not fit: an index of 64 or more, an excitation that is not one
  // string of distinct spin-orbitals, or a span beyond `limits`.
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

  // The determinants of the span and the entries of H on them.
  size_t determinants() const { return dets_.size(); }
  size_t h_entries() const { return h_.row.size(); }

 private:
  struct Readout {
    uint32_t target;  // index of D_μ
    double weight;    // the sign of τ_μ|HF>
  };

  // A sparse matrix on the determinants, by column.
  struct Columns {
    std::vector<size_t> start;
    std::vector<uint32_t> row;
    std::vector<cplx> val;
  };
  // The columns of consecutive ranges of determinants as one matrix, in order.
  static Columns join(const std::vector<Columns>& parts);
  // y += M x
  static void apply(const Columns& m, const std::vector<cplx>& x, std::vector<cplx>& y);
  long find(uint64_t det) const;

  long long n_comm_ = 0;
  OpMap moves_;                   // the terms σ may hold
  std::vector<uint64_t> dets_;    // HF first, then by depth, in order of discovery
  std::vector<uint8_t> depth_;    // per determinant
  std::vector<int32_t> index_;    // open addressing over dets_
  Columns h_;                     // H on the span, between depths adding up to at most N+1
  std::vector<Readout> readouts_;
  std::vector<size_t> readout_start_;  // per excitation, into readouts_
};

}  // namespace karvel::core
