"""Shared fixtures: small molecules built once per test run."""
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import karvel
from karvel.backends.tamsel import Tamsel

# The directory holding the karvel package under test (src/ in a development
# tree, site-packages in an installed one): subprocess tests put it on
# PYTHONPATH so that they import the same build.
SRC = str(Path(karvel.__file__).resolve().parents[1])

H2_ATOMS = [["H", 0.0, 0.0, 0.0], ["H", 0.0, 0.0, 0.74]]
LIH_ATOMS = [["Li", 0.0, 0.0, 0.0], ["H", 0.0, 0.0, 1.6]]
H2O_ATOMS = [["O", 0.0, 0.0, 0.1173], ["H", 0.0, 0.7572, -0.4692], ["H", 0.0, -0.7572, -0.4692]]
N2_ATOMS = [["N", 0.0, 0.0, 0.0], ["N", 0.0, 0.0, 1.098]]


def run_python(*args, clean_env=False, env=None, **kwargs):
    """A new interpreter on the package under test, output captured (as text
    unless text=False). clean_env: PYTHONPATH alone, nothing of our environment;
    env: further variables."""
    base = {"PYTHONPATH": SRC} if clean_env else {**os.environ, "PYTHONPATH": SRC}
    return subprocess.run([sys.executable, *args], env={**base, **(env or {})}, capture_output=True,
                          **{"text": True, **kwargs})


def make_problem(atoms, charge=0, multiplicity=1, **rem):
    """A Problem from the real keyword registry and problem builder."""
    from karvel.core.hamiltonian import build_problem
    from karvel.input.keywords import Calculation

    molecule = {"charge": charge, "multiplicity": multiplicity, "atoms": atoms, "units": "angstrom"}
    rem = {"active_space": "full", "orbital_opt": False, **rem}
    return build_problem(Calculation.from_blocks(molecule, rem, {}))


def rem_of(**overrides):
    """A method's options: the rem of the keyword registry, every default filled in."""
    from karvel.input.keywords import Calculation

    return Calculation.from_blocks({}, overrides, {}).rem


def method_of(cls, **overrides):
    """An instance of a method class holding rem_of(**overrides) as its options."""
    m = cls()
    m.options = rem_of(**overrides)
    return m


@pytest.fixture(scope="session")
def lih_cas22():
    """LiH with the Li 1s core, a two-orbital active space and three virtuals;
    shared, so read it only."""
    return make_problem(LIH_ATOMS, active_space="manual", n_act=2, n_act_elec=2)


@pytest.fixture(scope="session")
def h2o_cas43():
    """Water in STO-3G with the three lowest orbitals frozen, a CAS(4,3) and one
    virtual above it; shared, so read it only."""
    return make_problem(H2O_ATOMS, active_space="manual", n_act=3, n_act_elec=4)


@pytest.fixture(scope="session")
def h2_631g():
    """H2 in 6-31G with a CAS(2,2): no core and two virtual orbitals; shared, so
    read it only."""
    return make_problem(H2_ATOMS, basis="6-31g", active_space="manual", n_act=2, n_act_elec=2)


# The problems on which a transform that forms only what the projection sees
# is held against the object route, which forms everything.
SCREENED_CASES = ["lih_cas22", "h2o_cas43", "h2_631g"]


def of_operator(op):
    """A FermionOp as an OpenFermion FermionOperator built term by term (OpenFermion
    drops accumulated sums below its own 1e-8)."""
    from openfermion import FermionOperator

    fop = FermionOperator()
    for t, c in op.items():
        fop += FermionOperator(t, c)
    return fop


def of_terms(op):
    """A FermionOp as a FermionOperator with its terms set directly: nothing dropped."""
    from openfermion import FermionOperator

    fop = FermionOperator()
    fop.terms = {t: complex(c) for t, c in op.items()}
    return fop


def of_dict(fop):
    """A FermionOperator's terms as a FermionOp, |c| <= 1e-12 dropped."""
    return {t: complex(c) for t, c in fop.terms.items() if abs(c) > 1e-12}


def openfermion_fermion_operator(h1, eri, e_nuc):
    """The molecular Hamiltonian from spatial MO integrals (chemists' order), by
    OpenFermion's own route: InteractionOperator, get_fermion_operator, normal_ordered."""
    from openfermion import InteractionOperator, get_fermion_operator, normal_ordered
    from openfermion.chem.molecular_data import spinorb_from_spatial

    one, two = spinorb_from_spatial(h1, np.asarray(eri).transpose(0, 2, 3, 1))
    return normal_ordered(get_fermion_operator(InteractionOperator(e_nuc, one, 0.5 * two)))


def openfermion_hamiltonian(h1, eri, e_nuc):
    """The same as a FermionOp dict, |c| <= 1e-12 dropped."""
    return of_dict(openfermion_fermion_operator(h1, eri, e_nuc))


class Molecule:
    """RHF on a small molecule with its MO integrals and OpenFermion Hamiltonian."""

    def __init__(self, atom, basis="sto-3g"):
        from pyscf import ao2mo, gto, scf

        self.mol = gto.M(atom=atom, basis=basis, verbose=0)
        self.mf = scf.RHF(self.mol).run(conv_tol=1e-12)
        c = self.mf.mo_coeff
        self.n_orb = c.shape[1]
        self.n_spinorb = 2 * self.n_orb
        self.n_elec = self.mol.nelectron
        self.h1 = c.T @ self.mf.get_hcore() @ c
        self.eri = ao2mo.restore(1, ao2mo.kernel(self.mol, c), self.n_orb)
        self.e_nuc = self.mol.energy_nuc()
        self.fermion_operator = openfermion_fermion_operator(self.h1, self.eri, self.e_nuc)
        self.hamiltonian = of_dict(self.fermion_operator)
        self.occupied = set(range(self.n_elec))
        self.e_hf = self.mf.e_tot

    def fci_energy(self):
        from pyscf import fci

        return fci.FCI(self.mf).kernel()[0]

    def casci(self, n_core, n_act):
        from pyscf import mcscf

        cas = mcscf.CASCI(self.mf, n_act, self.n_elec - 2 * n_core)
        cas.verbose = 0
        return cas.kernel()[0]


@pytest.fixture(scope="session")
def h2():
    return Molecule("H 0 0 0; H 0 0 0.74")


@pytest.fixture(scope="session")
def lih():
    return Molecule("Li 0 0 0; H 0 0 1.6")


class ObjectRoute(Tamsel):
    """The CPU backend with nothing overridden: as a subclass it never takes the
    native routes, so every operation (and a method's steps) runs on the loops
    over Python objects."""


def doubles_generator(p, q, r, s):
    """A = T − T† for T = a†p a†q a_r a_s, excitation term first."""
    return {((p, 1), (q, 1), (r, 0), (s, 0)): 1 + 0j, ((s, 1), (r, 1), (q, 0), (p, 0)): -1 + 0j}


def of_normal_ordered(op):
    """OpenFermion's normal-ordered form of a FermionOp, |c| <= 1e-12 dropped."""
    from openfermion import normal_ordered

    return of_dict(normal_ordered(of_operator(op)))


def determinant_expectation(op, occupied):
    """⟨D|op|D⟩ for the determinant of `occupied`, applying every term's ladder
    operators to it (Jordan-Wigner signs, spin-orbital 0 first)."""
    occ = set(occupied)
    total = 0j
    for term, c in op.items():
        state, sign = set(occ), 1
        for index, action in reversed(term):
            if (index in state) == bool(action):
                sign = 0
                break
            sign *= (-1) ** sum(1 for q in state if q < index)
            (state.add if action else state.remove)(index)
        if sign and state == occ:
            total += sign * c
    return complex(total)


def sparse_determinant_value(op, occupied, n_spinorb):
    """⟨D|op|D⟩ from OpenFermion's sparse Jordan-Wigner matrix of the operator
    as written: a route independent of determinant_expectation."""
    from openfermion import get_sparse_operator

    index = sum(1 << (n_spinorb - 1 - p) for p in set(occupied))
    return complex(get_sparse_operator(of_operator(op), n_qubits=n_spinorb)[index, index])


def assert_same_op(got, ref, tol=1e-10):
    """Same keys, values within tol, every value complex."""
    assert set(got) == set(ref)
    for t in ref:
        assert abs(got[t] - ref[t]) <= tol, (t, got[t], ref[t])
        assert type(got[t]) is complex
