"""The GPU backend with NumPy standing in for the device: the array primitives,
the kernel cache, the conversions, and every contract operation against the
CPU backends and exact matrix rotations."""
import math
import random
import sys
import types
import warnings

import numpy as np
import pytest

from karvel.backends import brevik as brevik_module
from karvel.backends.brevik import Brevik
from karvel.backends.lirvane import Lirvane
from karvel.backends.tamsel import Tamsel
from karvel.downfold import majorana

from conftest import Molecule, assert_same_op, determinant_expectation, doubles_generator, of_terms
from conftest import sparse_determinant_value

U64 = np.uint64


def arr(values, dtype=np.uint64):
    return np.array(values, dtype=dtype)


def maj(lo, hi, c):
    return arr(lo), arr(hi), arr(c, np.complex128)


def as_dict(lo, hi, c):
    """A Majorana array operator as {128-bit mask: coefficient}."""
    return {int(a) | (int(b) << 64): complex(z) for a, b, z in zip(lo, hi, c)}


def crossing_sign(a, b):
    """(−1)^#{(i, j): i in a, j in b, i > j}, counted on the masks as ints."""
    ia = [k for k in range(128) if a >> k & 1]
    ib = [k for k in range(128) if b >> k & 1]
    return -1 if sum(i > j for i in ia for j in ib) % 2 else 1


def fake_cupy(devices=1, raw_module=None):
    """A module named cupy over NumPy: `_xp` returns it, `available` sees
    `devices`, and without `raw_module` the kernel compile fails (AttributeError),
    so every product takes the pure-array route."""
    mod = types.ModuleType("cupy")

    def count():
        if isinstance(devices, BaseException) or isinstance(devices, type):
            raise devices
        return devices

    mod.cuda = types.SimpleNamespace(runtime=types.SimpleNamespace(getDeviceCount=count))
    if raw_module is not None:
        mod.RawModule = raw_module

    def forward(name):
        if name == "RawModule":
            raise AttributeError(name)
        return getattr(np, name)

    mod.__getattr__ = forward
    return mod


@pytest.fixture
def device(monkeypatch):
    """NumPy standing in for CuPy, and a kernel cache that starts undecided and
    is restored afterwards."""
    mod = fake_cupy()
    monkeypatch.setitem(sys.modules, "cupy", mod)
    monkeypatch.setattr(Brevik, "_cuda_product_fn", None)
    return mod


@pytest.fixture(scope="module")
def h2o():
    return Molecule("O 0 0 0.1173; H 0 0.7572 -0.4692; H 0 -0.7572 -0.4692")


def random_op(rng, n_spinorb, n_terms, max_len=4, number_conserving=False):
    op = {}
    for _ in range(n_terms):
        k = rng.randint(1, max_len // 2) if number_conserving else rng.randint(0, max_len)
        if number_conserving:
            term = tuple((rng.randrange(n_spinorb), 1) for _ in range(k)) + tuple(
                (rng.randrange(n_spinorb), 0) for _ in range(k))
        else:
            term = tuple((rng.randrange(n_spinorb), rng.randint(0, 1)) for _ in range(k))
        op[term] = complex(rng.uniform(-1, 1), rng.uniform(-1, 1))
    return op


def max_diff(a, b):
    return max([abs(a.get(t, 0) - b.get(t, 0)) for t in set(a) | set(b)] or [0.0])


# ---- module, class and availability ------------------------------------------------------

METHODS = [
    ("available", "instance"), ("_xp", "static"), ("_popcount64", "static"), ("_or_reduce", "class"),
    ("_set_bits128", "static"), ("_cuda_product", "class"), ("_maj_product", "class"),
    ("_maj_product_broadcast", "class"), ("_seg_sum_vals", "static"), ("_merge", "class"),
    ("_commutator_maj", "class"), ("_expand_fermionic", "class"), ("_to_maj", "class"), ("_from_maj", "class"),
    ("_n_orb_of", "instance"), ("multiply", "instance"), ("commutator", "instance"), ("normal_order", "instance"),
    ("_truncate_body_maj", "instance"), ("_truncate_body_fermionic", "static"),
    ("similarity_transform", "instance"), ("_alpha_per_monomial", "class"), ("rotate_single", "instance"),
    ("_commutator_tagged", "class"), ("_hf_value_per_monomial", "class"), ("_np_popcount", "static"),
    ("_real_cols_from_maj", "class"), ("majorana_real_cols", "instance"), ("hf_expectation", "instance"),
    ("gradient", "instance"), ("optimal_theta", "instance"),
]


def test_module_and_class_layout():
    names = [n for n in vars(brevik_module) if not n.startswith("__")]
    assert names[:7] == ["math", "Iterable", "Backend", "FermionOp", "_TOL", "_MAJ_CUDA_SRC", "Brevik"]
    assert brevik_module._TOL == 1e-10 and brevik_module.Backend in Brevik.__mro__
    assert Brevik.__doc__ == "Operator algebra on a CuPy bit-packed Majorana kernel (NVIDIA GPU)."
    assert Brevik.name == "gpu" and Brevik._cuda_product_fn is None
    own = [n for n in vars(Brevik) if n in dict(METHODS)]
    assert own == [n for n, _ in METHODS]
    kinds = {classmethod: "class", staticmethod: "static"}
    assert [kinds.get(type(vars(Brevik)[n]), "instance") for n, _ in METHODS] == [k for _, k in METHODS]
    a, b = Brevik(), Brevik()
    Brevik._cuda_product_fn = None
    assert a._cuda_product_fn is b._cuda_product_fn is None  # one cache on the class


def test_loading_needs_no_cupy():
    from conftest import run_python

    code = ("import sys; sys.modules['cupy'] = None\n"
            "from karvel.backends.brevik import Brevik\n"
            "print(Brevik().available())\n"
            "try:\n    Brevik().multiply({}, {})\nexcept ImportError:\n    print('ImportError')\n")
    assert run_python("-c", code, check=True).stdout.split() == ["False", "ImportError"]


@pytest.mark.parametrize("devices, answer", [(2, True), (1, True), (0, False), (RuntimeError("no driver"), False)])
def test_available(monkeypatch, devices, answer):
    monkeypatch.setitem(sys.modules, "cupy", fake_cupy(devices))
    assert Brevik().available() is answer


def test_available_lets_an_interrupt_through_and_xp_has_no_fallback(monkeypatch):
    monkeypatch.setitem(sys.modules, "cupy", fake_cupy(KeyboardInterrupt))
    with pytest.raises(KeyboardInterrupt):
        Brevik().available()
    mod = fake_cupy()
    monkeypatch.setitem(sys.modules, "cupy", mod)
    assert Brevik._xp() is Brevik()._xp() is mod
    monkeypatch.setitem(sys.modules, "cupy", None)
    assert Brevik().available() is False
    with pytest.raises(ImportError):
        Brevik._xp()


@pytest.mark.parametrize("call, message", [
    (lambda b: b.similarity_transform({}, {}, max_body=None), "similarity_transform() needs keyword-only argument n_comm"),
    (lambda b: b.similarity_transform({}, {}, n_comm=1), "similarity_transform() needs keyword-only argument max_body"),
    (lambda b: b.rotate_single({}, {}, 1.0), "rotate_single() needs keyword-only argument max_body"),
    (lambda b: b.rotate_single({}, {}, 1.0, max_body=None, substeps=4),
     "rotate_single() got an unexpected keyword argument 'substeps'"),
    (lambda b: b.rotate_single({}, {}, 1.0, max_body="2"),
     "Argument 'max_body' has incorrect type (expected int, got str)"),
    (lambda b: b.similarity_transform({}, {}, n_comm="2", max_body=None), "argument 'n_comm' must be int, not str"),
    (lambda b: b.optimal_theta({}, {}, set(), "3"), "argument 'n_orb' must be int, not str"),
    (lambda b: b.rotate_single({}, {}, "x", max_body=None), "argument 'theta' must be float, not str"),
])
def test_argument_errors(device, call, message):
    with pytest.raises(TypeError) as e:
        call(Brevik())
    assert message in str(e.value)


# ---- bit utilities --------------------------------------------------------------------

def test_popcount_and_or_reduce():
    got = Brevik._popcount64(np, arr([0, 1, 2**63, 2**64 - 1]))
    assert got.dtype == np.uint64 and got.tolist() == [0, 1, 1, 64]
    assert Brevik._popcount64(np, arr([])).dtype == np.uint64
    assert Brevik._np_popcount(np, arr([2**64 - 1, 6])).tolist() == [64, 2]
    assert Brevik._np_popcount(np, arr([3])).dtype == np.int64
    for values, folded in [([], 0), ([1, 2, 2**63], 2**63 + 3)]:
        r = Brevik._or_reduce(np, arr(values))
        assert type(r) is np.uint64 and int(r) == folded


@pytest.mark.parametrize("lo, hi, bits", [
    (0, 0, []), (11, 1, [0, 1, 3, 64]), (0, 2**63, [127]), (2**64 - 1, 0, list(range(64))), (3.0, 0, [0, 1]),
    (2**70, 1, [70, 64]),  # wider than a limb: every bit of each argument, in turn
])
def test_set_bits128(lo, hi, bits):
    assert Brevik._set_bits128(lo, hi) == bits


@pytest.mark.parametrize("lo, hi, error, name", [
    ("3", 0, TypeError, "lo_int"), (0, None, TypeError, "hi_int"),
    # a negative int has infinitely many set bits: refused instead of scanned for ever
    (-1, 0, ValueError, "lo_int"), (0, -8, ValueError, "hi_int"),
])
def test_set_bits128_refuses(lo, hi, error, name):
    with pytest.raises(error, match=name):
        Brevik._set_bits128(lo, hi)


# ---- products, merge, commutator --------------------------------------------------------

SELF_TEST_A = maj([11, 32], [1, 0], [1 + 0.5j, -2])
SELF_TEST_B = maj([6, 128], [0, 3], [0.5, 1 - 1j])
SELF_TEST_PRODUCT = ([13, 139, 38, 160], [1, 2, 0, 3], [0.5 + 0.25j, -1.5 + 0.5j, -1, -2 + 2j])


@pytest.mark.parametrize("a, b, product", [
    (maj([2], [0], [1]), maj([1], [0], [1]), ([3], [0], [-1])),  # γ1·γ0
    (maj([1], [0], [1]), maj([2], [0], [1]), ([3], [0], [1])),  # γ0·γ1
    (maj([8], [0], [2]), maj([8], [0], [3]), ([0], [0], [6])),  # γ3·γ3
    (maj([0], [1], [1]), maj([2**63], [0], [1]), ([2**63], [1], [-1])),  # γ64·γ63, across the seam
    (maj([2**63], [0], [1]), maj([0], [1], [1]), ([2**63], [1], [1])),  # γ63·γ64
    (maj([0], [2**63], [1]), maj([1], [2**62 - 1], [1]), ([1], [2**63 + 2**62 - 1], [-1])),  # mode 127 on the left
    (maj([0], [0], [1]), maj([5, 6], [1, 0], [2, 3j]), ([5, 6], [1, 0], [2, 3j])),  # identity on the left
    (maj([5, 6], [1, 0], [2, 3j]), maj([0], [0], [1]), ([5, 6], [1, 0], [2, 3j])),  # and on the right
    (SELF_TEST_A, SELF_TEST_B, SELF_TEST_PRODUCT),
])
def test_product_table(device, a, b, product):
    for route in (Brevik._maj_product_broadcast, Brevik._maj_product):
        lo, hi, c = route(np, *a, *b)
        assert (lo.dtype, hi.dtype, c.dtype) == (np.uint64, np.uint64, np.complex128)
        assert lo.tolist() == product[0] and hi.tolist() == product[1]
        assert np.array_equal(c, np.array(product[2], dtype=complex))


def test_product_pair_order_sign_and_loop_side():
    rng = random.Random(7)
    masks = [rng.getrandbits(128) & rng.getrandbits(128) for _ in range(9)] + [0, 1, 2**127, 2**64, 2**63]
    coeffs = [complex(rng.uniform(-1, 1), rng.uniform(-1, 1)) for _ in masks]

    def op(ms, cs):
        return arr([m & (2**64 - 1) for m in ms]), arr([m >> 64 for m in ms]), arr(cs, np.complex128)

    left, right = op(masks[:2], coeffs[:2]), op(masks[2:], coeffs[2:])  # 2 rows: the loop runs over the left modes
    lo, hi, c = Brevik._maj_product_broadcast(np, *left, *right)
    n_right = len(masks) - 2
    assert len(lo) == 2 * n_right
    for i in range(2):
        for j in range(n_right):
            a, b = masks[i], masks[2 + j]
            r = i * n_right + j
            assert int(lo[r]) | int(hi[r]) << 64 == a ^ b
            assert abs(c[r] - coeffs[i] * coeffs[2 + j] * crossing_sign(a, b)) < 1e-15
    # the same product with the loop over the other operand's modes: identical rows
    swapped = Brevik._maj_product_broadcast(np, *right, *left)
    back = Brevik._maj_product_broadcast(np, *left, *right)
    for x, y in zip(back, (lo, hi, c)):
        assert np.array_equal(x, y)
    assert len(swapped[0]) == len(lo)


def test_products_with_an_empty_operand(device):
    empty = maj([], [], [])
    for a, b in [(empty, SELF_TEST_B), (SELF_TEST_A, empty)]:
        lo, hi, c = Brevik._maj_product(np, *a, *b)
        assert lo is hi and len(lo) == 0 and c.dtype == np.complex128
    assert Brevik._cuda_product_fn is None  # no kernel decision for an empty product


def test_merge_order_ties_and_cancellation():
    lo, hi, c = Brevik._merge(np, *maj([1, 5, 1, 7, 7], [1, 0, 1, 0, 0], [1, 2, 3, 1e-12, 0]))
    assert lo.tolist() == [5, 1] and hi.tolist() == [0, 1] and c.tolist() == [2, 4]  # (5, 0) before (1, 1)
    canonical = (lo, hi, c)
    again = Brevik._merge(np, *canonical)
    assert all(np.array_equal(x, y) for x, y in zip(again, canonical))
    empty = maj([], [], [])
    assert all(x is y for x, y in zip(Brevik._merge(np, *empty), empty))
    assert len(Brevik._merge(np, *maj([3, 3], [0, 0], [1, -1 + 1e-12]))[0]) == 0


def test_merge_drops_a_run_that_cancels_behind_large_coefficients():
    # sums taken as differences of one global prefix sum leave a residue of
    # about 1e-11 here, above the cut: the zero term would survive
    lo, hi, c = Brevik._merge(np, *maj([0, 1, 1], [0, 0, 0], [1e5, 0.1, -0.1]))
    assert lo.tolist() == [0] and c.tolist() == [1e5]
    vals = np.array([1e5, 0.1, -0.1, 2.0], dtype=complex)
    out = Brevik._seg_sum_vals(np, vals, np.array([True, True, False, True]))
    assert out.tolist() == [1e5, 0.0, 2.0] and out.dtype == np.complex128
    ints = Brevik._seg_sum_vals(np, np.array([1, 2, 3]), np.array([False, True, False]))
    assert ints.tolist() == [5] and ints.dtype == np.cumsum(np.array([1])).dtype  # rows before the first flag: no run


@pytest.mark.parametrize("a, b, result", [
    (maj([1], [0], [1]), maj([2], [0], [1]), ([3], [0], [2])),  # [γ0, γ1] = 2γ0γ1
    (SELF_TEST_A, SELF_TEST_A, ([], [], [])),
    (maj([3], [0], [1]), maj([12, 48], [0, 0], [1, 1j]), ([], [], [])),  # disjoint, even on one side
])
def test_commutator_table(device, a, b, result):
    lo, hi, c = Brevik._commutator_maj(np, *a, *b)
    assert (lo.tolist(), hi.tolist(), c.tolist()) == result


def test_commutator_against_the_cpu_kernel(device):
    rng = random.Random(3)
    b = Brevik()
    for n_spinorb in (6, 40, 64):
        x, y = random_op(rng, n_spinorb, 12), random_op(rng, n_spinorb, 8)
        lx, ly = Brevik._to_maj(np, x), Brevik._to_maj(np, y)
        got = Brevik._from_maj(np, *Brevik._commutator_maj(np, *lx, *ly), 32)
        want = {t: v for t, v in Tamsel().commutator(x, y).items() if abs(v) > 1e-12
                and sum(a for _, a in t) * 2 == len(t)}
        assert max_diff(got, want) < 1e-12
        assert max_diff(b.commutator(x, y), want) < 1e-12


# ---- the kernel cache -------------------------------------------------------------------

class FakeKernel:
    """maj_product computed by an independent count, launches recorded."""

    def __init__(self, log, broken=False, fail_above=None):
        self.log, self.broken, self.fail_above = log, broken, fail_above

    def __call__(self, grid, block, args):
        la, ha, ca, lb, hb, cb, olo, ohi, oc, na, nb = args
        self.log.append(("launch", grid, block, type(na), int(na), int(nb)))
        if self.fail_above is not None and int(na) * int(nb) > self.fail_above:
            raise MemoryError("out of device memory")
        for i in range(int(na)):
            for j in range(int(nb)):
                a, b = int(la[i]) | int(ha[i]) << 64, int(lb[j]) | int(hb[j]) << 64
                r = i * int(nb) + j
                olo[r], ohi[r] = (a ^ b) & (2**64 - 1), (a ^ b) >> 64
                oc[r] = ca[i] * cb[j] * crossing_sign(a, b) * (-1 if self.broken else 1)


def raw_module_class(log, **kernel):
    class RawModule:
        def __init__(self, code, options):
            log.append(("compile", options, "maj_product" in code))

        def get_function(self, name):
            log.append(("get_function", name))
            return FakeKernel(log, **kernel)

    return RawModule


@pytest.fixture
def kernel_device(monkeypatch):
    def make(**kernel):
        log = []
        mod = fake_cupy(raw_module=raw_module_class(log, **kernel))
        monkeypatch.setitem(sys.modules, "cupy", mod)
        monkeypatch.setattr(Brevik, "_cuda_product_fn", None)
        monkeypatch.delenv("KARVEL_GPU_RAWKERNEL", raising=False)
        return mod, log

    return make


def test_kernel_accepted_and_reused(kernel_device, monkeypatch):
    xp, log = kernel_device()
    lo, hi, c = Brevik._maj_product(xp, *SELF_TEST_A, *SELF_TEST_B)
    assert callable(Brevik._cuda_product_fn)
    assert log[:3] == [("compile", ("-std=c++17",), True), ("get_function", "maj_product"),
                       ("launch", (1,), (256,), np.int64, 2, 2)]
    assert log[3] == ("launch", (1,), (256,), np.int64, 2, 2)  # the product itself, after the self-test
    assert (lo.tolist(), hi.tolist()) == tuple(SELF_TEST_PRODUCT[:2])
    # decided: the environment and the module are not read again
    monkeypatch.setenv("KARVEL_GPU_RAWKERNEL", "0")
    launcher = Brevik._cuda_product_fn
    assert Brevik._cuda_product(np) is launcher and Brevik()._cuda_product(xp) is launcher
    assert [e[0] for e in log].count("compile") == 1
    # the launcher: its geometry, empty operands
    log.clear()
    big = maj(list(range(300)), [0] * 300, [1] * 300)
    launcher(*big, *maj([0], [0], [1]))
    assert log == [("launch", (2,), (256,), np.int64, 300, 1)]
    e = launcher(*maj([], [], []), *SELF_TEST_B)
    assert [x.dtype for x in e] == [np.uint64, np.uint64, np.complex128] and len(e[0]) == 0 and len(log) == 1


@pytest.mark.parametrize("setup", ["mismatch", "compile error", "env 0", "numpy"])
def test_kernel_refused(kernel_device, monkeypatch, setup):
    xp, log = kernel_device(broken=setup == "mismatch")
    if setup == "compile error":
        def fail(code, options):
            raise RuntimeError("nvrtc: error")
        xp.RawModule = fail
    if setup == "env 0":
        monkeypatch.setenv("KARVEL_GPU_RAWKERNEL", "0")
    module = np if setup == "numpy" else xp
    lo, hi, c = Brevik._maj_product(module, *SELF_TEST_A, *SELF_TEST_B)
    assert Brevik._cuda_product_fn is False and Brevik._cuda_product(xp) is None
    assert np.array_equal(c, np.array(SELF_TEST_PRODUCT[2], dtype=complex))
    if setup in ("env 0", "numpy"):
        assert log == []  # nothing compiled


@pytest.mark.parametrize("value", ["1", "false", "00", ""])
def test_only_zero_in_the_environment_refuses(kernel_device, monkeypatch, value):
    xp, log = kernel_device()
    monkeypatch.setenv("KARVEL_GPU_RAWKERNEL", value)
    Brevik._maj_product(xp, *SELF_TEST_A, *SELF_TEST_B)
    assert callable(Brevik._cuda_product_fn)


def test_a_failing_launch_falls_back_for_good(kernel_device):
    xp, log = kernel_device(fail_above=4)
    Brevik._cuda_product(xp)
    assert callable(Brevik._cuda_product_fn)
    a = maj([1, 2, 4], [0, 0, 0], [1, 2, 3])
    got = Brevik._maj_product(xp, *a, *a)  # 9 pairs: the launch raises
    want = Brevik._maj_product_broadcast(np, *a, *a)
    assert all(np.array_equal(x, y) for x, y in zip(got, want))
    assert Brevik._cuda_product_fn is False


def test_a_large_product_runs_in_blocks(kernel_device, monkeypatch):
    # a device that cannot hold more than 4 pairs at once: the product is
    # formed in blocks of left rows and the kernel stays in service
    xp, log = kernel_device(fail_above=4)
    monkeypatch.setattr(brevik_module, "_MAX_PAIRS", 4)
    rng = np.random.default_rng(1)
    a = (rng.integers(0, 2**63, 7, dtype=np.uint64), rng.integers(0, 2**63, 7, dtype=np.uint64),
         rng.normal(size=7) + 1j * rng.normal(size=7))
    b = (rng.integers(0, 2**63, 3, dtype=np.uint64), arr([0, 1, 2**63]), np.array([1, 1j, -2]))
    got = Brevik._maj_product(xp, *a, *b)
    assert callable(Brevik._cuda_product_fn)
    want = Brevik._maj_product_broadcast(np, *a, *b)
    assert all(np.array_equal(x, y) for x, y in zip(got, want))
    assert max(e[4] * e[5] for e in log if e[0] == "launch") <= 4
    monkeypatch.setattr(Brevik, "_cuda_product_fn", False)  # and blocks of the pure-array route
    assert all(np.array_equal(x, y) for x, y in zip(Brevik._maj_product(xp, *a, *b), want))


# ---- conversions --------------------------------------------------------------------------

@pytest.mark.parametrize("op, rows", [
    ({}, {}),
    ({(): 2.5}, {0: 2.5}),
    ({(): 1e-12}, {}),
    ({((0, 1), (0, 0)): 0}, {}), ({((0, 1), (0, 0)): 0j}, {}),
    ({((2, 1), (2, 0)): 1}, {0: 0.5, 0b110000: 0.5j}),
    ({((0, 1), (0, 1)): 1}, {}),
    ({((0, 1),): 1e-12}, {}),
    ({((0, 1),): 3e-12}, {1: 1.5e-12, 2: -1.5e-12j}),
    ({((0, True),): 1}, {1: 0.5, 2: -0.5j}), ({((0, 1.0),): 1}, {1: 0.5, 2: -0.5j}),
    ({((0, 0),): 1}, {1: 0.5, 2: 0.5j}), ({((0, 2),): 1}, {1: 0.5, 2: 0.5j}), ({((0, -1),): 1}, {1: 0.5, 2: 0.5j}),
    ({((31, 1), (31, 0)): 1}, {0: 0.5, 3 << 62: 0.5j}),
    ({((32, 1), (32, 0)): 1}, {0: 0.5, 3 << 64: 0.5j}),
    ({((63, 1), (63, 0)): 1}, {0: 0.5, 3 << 126: 0.5j}),
])
def test_to_maj_table(op, rows):
    lo, hi, c = Brevik._to_maj(np, op)
    assert (lo.dtype, hi.dtype, c.dtype) == (np.uint64, np.uint64, np.complex128)
    assert as_dict(lo, hi, c) == rows
    assert list(as_dict(lo, hi, c)) == sorted(rows)  # canonical order


def test_expand_fermionic():
    lo, hi, c = Brevik._expand_fermionic(np, (), 1e-15)  # the unmerged identity entry
    assert (lo.tolist(), hi.tolist(), c.tolist()) == ([0], [0], [1e-15])
    lo, hi, c = Brevik._expand_fermionic(np, ((1, 1), (0, 0)), 2)
    assert as_dict(lo, hi, c) == {5: -0.5, 6: -0.5j, 9: 0.5j, 10: -0.5}


@pytest.mark.parametrize("op, error", [
    ({((64, 1),): 1}, OverflowError), ({((-1, 1),): 1}, ValueError), ({(3,): 1}, TypeError),
    ({((1, 2, 3),): 1}, ValueError), ({((1, 1),): "x"}, TypeError),
])
def test_to_maj_errors(op, error):
    with pytest.raises(error):
        Brevik._to_maj(np, op)
    with pytest.raises(AttributeError):
        Brevik._to_maj(np, None)


@pytest.mark.parametrize("rows, n_orb, tol, expected", [
    (([], [], []), 1, 1e-12, {}),
    (([0], [0], [2.5]), 1, 1e-12, {(): 2.5}),
    (([1], [0], [1]), 1, 1e-12, {}),  # a0† + a0: no number-conserving term
    (([5], [0], [1]), 1, 1e-12, {((0, 1), (1, 0)): 1, ((1, 1), (0, 0)): -1}),
    (([0, 3], [0, 0], [0.5, 0.5j]), 1, 1e-12, {((0, 1), (0, 0)): 1}),
    (([0, 5], [0, 0], [0.5, 1e-3]), 1, 1e-3, {(): 0.5}),  # an entry of magnitude tol is skipped
    (([0, 5], [0, 0], [0.5, 2e-3]), 1, 1e-3, {(): 0.5, ((0, 1), (1, 0)): 2e-3, ((1, 1), (0, 0)): -2e-3}),
    (([3], [0], [2e-3j]), 1, 1e-3, {(): -2e-3, ((0, 1), (0, 0)): 4e-3}),  # γ0γ1 = i(1 − 2n0)
    (([0, 3], [0, 0], [3 * 2**-10, 2**-9 * 1j]), 1, 2**-10, {((0, 1), (0, 0)): 2**-8}),  # a sum of exactly tol dropped
    (([0], [1], [1]), 17, 1e-12, {}),
])
def test_from_maj_table(rows, n_orb, tol, expected):
    got = Brevik._from_maj(np, *maj(*rows), n_orb, tol)
    assert type(got) is dict and got.keys() == expected.keys()
    assert all(type(v) is complex and abs(v - expected[t]) < 1e-18 for t, v in got.items())


def test_from_maj_errors_and_host_copies():
    with pytest.raises(KeyError) as e:
        Brevik._from_maj(np, *maj([16], [0], [1]), 1)
    assert e.value.args == (4,)
    with pytest.raises(KeyError):
        Brevik._from_maj(np, *maj([1], [0], [1]), 0)
    assert Brevik._from_maj(np, *maj([16], [0], [1e-13]), 1) == {}  # skipped before its modes are read
    with pytest.raises(TypeError, match="n_orb"):
        Brevik._from_maj(np, *maj([], [], []), "1")

    class Device:
        def __init__(self, a):
            self.a = a

        def get(self):
            return self.a

    lo, hi, c = maj([3], [0], [0.5j])
    lowered = {(): -0.5, ((0, 1), (0, 0)): 1}
    assert Brevik._from_maj(None, Device(lo), Device(hi), Device(c), 1) == lowered
    assert Brevik._from_maj(None, [3], [0], [0.5j], 1.9) == lowered


def test_lowering_against_openfermion():
    # random number-conserving and odd monomials on 3 spatial orbitals, lowered
    # natively and through OpenFermion's own products and normal ordering
    from openfermion import FermionOperator, normal_ordered

    rng = random.Random(11)
    masks = [rng.getrandbits(12) for _ in range(40)]
    coeffs = [complex(rng.uniform(-1, 1), rng.uniform(-1, 1)) for _ in masks]
    got = Brevik._from_maj(np, arr(masks), arr([0] * 40), np.array(coeffs), 3)
    fop = FermionOperator()
    for m, c in zip(masks, coeffs):
        mono = FermionOperator((), c)
        for k in range(12):
            if m >> k & 1:
                p = k // 2
                mono *= (FermionOperator(((p, 1),)) + FermionOperator(((p, 0),))) if k % 2 == 0 else \
                    1j * (FermionOperator(((p, 1),)) - FermionOperator(((p, 0),)))
        fop += mono
    want = {t: v for t, v in normal_ordered(fop).terms.items()
            if abs(v) > 1e-12 and 2 * sum(a for _, a in t) == len(t)}
    assert max_diff(got, want) < 1e-12
    assert all(t in want for t in got)


def test_round_trips_against_the_majorana_expansion(lih, h2o):
    rng = random.Random(5)
    ops = [lih.hamiltonian, h2o.hamiltonian] + [random_op(rng, n, 30) for n in (8, 33, 64)]
    for op in ops:
        lo, hi, c = Brevik._to_maj(np, op)
        want = majorana.expand_to_majorana(op)
        got = as_dict(lo, hi, c)
        assert max_diff(got, want) < 1e-12 and list(got) == sorted(got)
        n_orb = Brevik()._n_orb_of(op)
        want_fermion = {t: v for t, v in Tamsel().normal_order(op).items() if 2 * sum(a for _, a in t) == len(t)}
        assert max_diff(Brevik._from_maj(np, lo, hi, c, n_orb), want_fermion) < 1e-12


@pytest.mark.parametrize("ops, n_orb", [
    ((), 1), (({},), 1), (({(): 1},), 1), (({((31, 1),): 1},), 16), (({((32, 0),): 1},), 17),
    (({((63, 1),): 1},), 32), (({((64, 1),): 1},), 33), (({((1, 1),): 1}, {((5, 0), (-3, 1)): 1}), 3),
    (({((-4, 1),): 1},), 1),
])
def test_n_orb_of(ops, n_orb):
    assert Brevik()._n_orb_of(*ops) == n_orb


# ---- products, body caps and the BCH transform ----------------------------------------------------

@pytest.fixture(scope="module")
def lih_pool():
    return [doubles_generator(4, 5, 2, 3), doubles_generator(6, 9, 2, 3), doubles_generator(10, 11, 0, 1),
            {((4, 1), (2, 0)): 1, ((2, 1), (4, 0)): -1}]


def number_conserving(op):
    return {t: v for t, v in op.items() if 2 * sum(a for _, a in t) == len(t) and abs(v) > 1e-12}


def test_contract_operations_against_both_cpu_backends(device, lih, lih_pool):
    gpu, ref, cpu = Brevik(), Lirvane(), Tamsel()
    h = lih.hamiltonian
    for a in lih_pool[:2]:
        for backend in (ref, cpu):
            assert max_diff(gpu.multiply(a, h), backend.multiply(a, h)) < 1e-9
            assert max_diff(gpu.commutator(h, a), backend.commutator(h, a)) < 1e-9
        assert max_diff(gpu.normal_order(a), ref.normal_order(a)) < 1e-9
        for kwargs in ({"n_comm": 2, "max_body": 2}, {"n_comm": 3, "max_body": None}):
            want = cpu.similarity_transform(h, a, **kwargs)
            assert max_diff(gpu.similarity_transform(h, a, **kwargs), want) < 1e-9
    sigma = {**lih_pool[0], **lih_pool[1]}  # a sum of generators, the transform's use
    want = number_conserving(ref.similarity_transform(h, sigma, n_comm=2, max_body=None))
    assert max_diff(gpu.similarity_transform(h, sigma, n_comm=2, max_body=None), want) < 1e-9


def test_contract_operations_on_water(device, h2o):
    gpu, cpu = Brevik(), Tamsel()
    h, a = h2o.hamiltonian, doubles_generator(10, 11, 6, 7)
    assert max_diff(gpu.commutator(h, a), cpu.commutator(h, a)) < 1e-9
    assert max_diff(gpu.similarity_transform(h, a, n_comm=2, max_body=None),
                    cpu.similarity_transform(h, a, n_comm=2, max_body=None)) < 1e-9
    assert max_diff(gpu.rotate_single(h, a, 0.2, max_body=None), cpu.rotate_single(h, a, 0.2, max_body=None)) < 1e-9
    assert max_diff(gpu.majorana_real_cols(h), cpu.majorana_real_cols(h)) < 1e-12


@pytest.mark.parametrize("call, expected", [
    (lambda b: b.multiply({((0, 1),): 1}, {((0, 0),): 1}), {((0, 1), (0, 0)): 1}),
    (lambda b: b.normal_order({((1, 1), (0, 1)): 1}), {}),
    (lambda b: b.normal_order({((0, 0), (1, 1)): 1}), {((1, 1), (0, 0)): -1}),
    (lambda b: b.commutator({((0, 1), (1, 0)): 1, ((1, 1), (0, 0)): 1}, {((0, 1), (1, 0)): 1, ((1, 1), (0, 0)): 1}), {}),
    (lambda b: b.commutator({((0, 1), (0, 0)): 1}, {((2, 1), (3, 0)): 1}), {}),
    (lambda b: b.similarity_transform({}, {((0, 1), (1, 0)): 1}, n_comm=3, max_body=None), {}),
    (lambda b: b.similarity_transform({}, {((0, 1), (1, 0)): 1}, n_comm=3, max_body=1), {}),
    (lambda b: b.similarity_transform({((0, 0), (1, 1)): 1, ((2, 1),): 3}, {}, n_comm=2, max_body=None),
     {((1, 1), (0, 0)): -1}),
    (lambda b: b.similarity_transform({((0, 0), (1, 1)): 1, ((2, 1),): 3}, {}, n_comm=2, max_body=1),
     {((0, 0), (1, 1)): 1, ((2, 1),): 3}),  # H capped in its own form
    (lambda b: b.similarity_transform({((0, 0), (1, 1)): 1, (): 1e-13}, {((0, 1), (1, 0)): 1}, n_comm=0,
                                      max_body=None), {((1, 1), (0, 0)): -1}),
    (lambda b: b.similarity_transform({(): 2, ((0, 1), (0, 0)): 1}, {((0, 1), (1, 0)): 1}, n_comm=-1, max_body=0),
     {(): 2}),
])
def test_operator_edge_cases(device, call, expected):
    got = call(Brevik())
    assert got.keys() == expected.keys() and all(abs(got[t] - expected[t]) < 1e-15 for t in expected)


def test_similarity_transform_regimes(device, lih, lih_pool):
    b = Brevik()
    h, a = lih.hamiltonian, lih_pool[0]
    # the fermionic regime keeps H's own coefficient objects for terms no
    # commutator touched, and caps H before its first commutator
    h_int = {((0, 1), (0, 0)): 1, ((8, 1), (9, 1), (9, 0), (8, 0)): 2, ((4, 1), (5, 1), (2, 0), (3, 0)): 0.5}
    capped = b.similarity_transform(h_int, a, n_comm=2, max_body=1)
    assert type(capped[((0, 1), (0, 0))]) is int and all(len(t) <= 2 for t in capped)
    assert capped == {((0, 1), (0, 0)): 1}  # the two-body term above the cap contributes nothing
    # a generator that commutes with H (the particle number) stops the series
    commuting = {((p, 1), (p, 0)): 1j for p in range(12)}
    assert max_diff(b.similarity_transform(h, commuting, n_comm=5, max_body=None), b.normal_order(h)) < 1e-12
    assert b.similarity_transform(h, commuting, n_comm=5, max_body=2) == h
    assert Brevik._truncate_body_fermionic(h, None) is h
    cut = Brevik._truncate_body_fermionic(h, 2.7)
    assert cut == h and cut is not h
    assert Brevik._truncate_body_fermionic(h, 0) == {(): h[()]}
    lo, hi, c = maj([0, 3, 15, 2**63 + 1], [0, 0, 0, 1], [1, 2, 3, 4])
    assert Brevik()._truncate_body_maj(np, lo, hi, c, 1)[0].tolist() == [0, 3]
    kept = Brevik()._truncate_body_maj(np, lo, hi, c, None)
    assert kept[0] is lo and kept[1] is hi and kept[2] is c


# ---- tagged products and the alpha classes ----------------------------------------------------

SINGLE = {((1, 1), (0, 0)): 1, ((0, 1), (1, 0)): -1}  # a1†a0 − a0†a1: rows mask 5 and mask 10, −0.5 each


def test_alpha_classes_of_a_single_excitation(device):
    lA, hA, cA = Brevik._to_maj(np, SINGLE)
    assert as_dict(lA, hA, cA) == {5: -0.5, 10: -0.5}
    lH, hH, cH = maj([1, 3, 5], [0, 0, 0], [1, 1, 1])
    tcm, lcm, hcm, ccm, alpha, merge_tagged = Brevik._alpha_per_monomial(np, lH, hH, cH, lA, hA, cA)
    assert list(zip(tcm.tolist(), lcm.tolist(), ccm.tolist())) == [(0, 4, -1), (1, 6, 1), (1, 9, -1)]
    assert hcm.tolist() == [0, 0, 0] and alpha.tolist() == [1, 4, 1]
    t, l, h, c = Brevik._commutator_tagged(np, lcm, hcm, ccm, tcm, lA, hA, cA)
    assert list(zip(t.tolist(), l.tolist(), c.tolist())) == [(0, 1, -1), (1, 3, -2), (1, 12, 2)]
    # the thresholds are absolute: a tiny α = 4 monomial counts as α = 1
    tiny = Brevik._alpha_per_monomial(np, arr([3]), arr([0]), arr([1e-11], np.complex128), lA, hA, cA)
    assert tiny[4].tolist() == [1]
    # the returned tagged merge: tags apart, tag order first, cancellation, empty arrays as themselves
    tags, lo, hi, co = merge_tagged(np.array([1, 0, 1, 0]), arr([2, 9, 2, 9]), arr([0, 0, 0, 0]),
                                    np.array([1, 2, -1 + 1e-13, 3]))
    assert list(zip(tags.tolist(), lo.tolist(), co.tolist())) == [(0, 9, 5)]
    empty = (np.zeros(0, np.int64), arr([]), arr([]), np.zeros(0, complex))
    assert all(x is y for x, y in zip(merge_tagged(*empty), empty))


def test_alpha_classes_of_doubles(device):
    a = doubles_generator(4, 5, 2, 3)
    lA, hA, cA = Brevik._to_maj(np, a)
    rng = random.Random(2)
    h = random_op(rng, 8, 40)
    lH, hH, cH = Brevik._to_maj(np, h)
    tcm, lcm, hcm, ccm, alpha, _ = Brevik._alpha_per_monomial(np, lH, hH, cH, lA, hA, cA)
    assert set(alpha.tolist()) <= {1, 4} and len(alpha) == len(lH)
    # every monomial satisfies [[cm, A], A] = −α·cm: the closed form is exact
    t2, l2, h2, c2 = Brevik._commutator_tagged(np, lcm, hcm, ccm, tcm, lA, hA, cA)
    t3, l3, h3, c3 = Brevik._commutator_tagged(np, l2, h2, c2, t2, lA, hA, cA)
    third = {(t, m): v for t, m, v in zip(t3.tolist(), l3.tolist(), c3.tolist())}
    for t, m, v in zip(tcm.tolist(), lcm.tolist(), ccm.tolist()):
        assert abs(third.get((t, m), 0) + alpha[t] * v) < 1e-12


# ---- rotations against the exact matrix rotation --------------------------------------------

def exact_rotation(h, a, theta, n_spinorb):
    """e^{−θA}·H·e^{θA} as a dense matrix."""
    from scipy.linalg import expm

    u = expm(theta * matrix_of(a, n_spinorb))
    return np.linalg.inv(u) @ matrix_of(h, n_spinorb) @ u


def matrix_of(op, n_spinorb):
    from openfermion import get_sparse_operator

    return get_sparse_operator(of_terms(op), n_qubits=n_spinorb).toarray() if op else np.zeros((2**n_spinorb,) * 2)


@pytest.fixture(scope="module")
def small_h():
    """An H2-like Hermitian operator on 6 spin-orbitals with one-, two- and constant terms."""
    rng = random.Random(9)
    h = {(): 0.7}
    for _ in range(25):
        t = random_op(rng, 6, 1, max_len=4, number_conserving=True)
        (term, c), = t.items()
        h[term] = h.get(term, 0) + c
    dag = {tuple((p, 1 - a) for p, a in reversed(t)): c.conjugate() for t, c in h.items()}
    return Tamsel().normal_order({t: 0.5 * (h.get(t, 0) + dag.get(t, 0)) for t in set(h) | set(dag)})


@pytest.mark.parametrize("generator", [
    doubles_generator(4, 5, 0, 1), doubles_generator(3, 4, 1, 0), SINGLE, {((5, 1), (2, 0)): 1j, ((2, 1), (5, 0)): 1j},
    # not closed by the two classes: a scaled generator and a sum of two
    {t: 0.5 * c for t, c in doubles_generator(4, 5, 0, 1).items()},
    {**doubles_generator(4, 5, 0, 1), **{((3, 1), (1, 0)): 0.3, ((1, 1), (3, 0)): -0.3}},
], ids=["double", "double 2", "single", "imaginary single", "scaled", "sum"])
@pytest.mark.parametrize("theta", [0.37, -1.3])
def test_rotate_single_against_the_exact_rotation(device, small_h, generator, theta):
    got = Brevik().rotate_single(small_h, generator, theta, max_body=None)
    assert np.abs(matrix_of(got, 6) - exact_rotation(small_h, generator, theta, 6)).max() < 1e-9


def test_unit_generators_keep_the_closed_form(device, lih, lih_pool):
    # the closed form and the series agree on a unit generator, which takes the closed form
    b = Brevik()
    h, a = lih.hamiltonian, lih_pool[0]
    closed = b.rotate_single(h, a, 0.4, max_body=None)
    series = b.rotate_single(h, {t: c * (1 + 1e-9) for t, c in a.items()}, 0.4 / (1 + 1e-9), max_body=None)
    assert max_diff(closed, series) < 1e-9
    assert max_diff(closed, Tamsel().rotate_single(h, a, 0.4, max_body=None)) < 1e-9


def test_rotate_single_edge_cases(device):
    b = Brevik()
    n0 = {((0, 1), (0, 0)): 1}
    th = 0.3
    got = b.rotate_single(n0, SINGLE, th, max_body=None)
    want = {((0, 1), (0, 0)): math.cos(th)**2, ((1, 1), (1, 0)): math.sin(th)**2,
            ((1, 1), (0, 0)): -math.sin(th) * math.cos(th), ((0, 1), (1, 0)): -math.sin(th) * math.cos(th)}
    assert_same_op(got, want, tol=1e-15)
    assert b.rotate_single(n0, SINGLE, math.pi / 2, max_body=None) == {((1, 1), (1, 0)): 1}
    assert b.rotate_single(n0, SINGLE, 0, max_body=5) == {((0, 1), (0, 0)): 1}
    assert b.rotate_single(n0, SINGLE, 1, max_body=None) == b.rotate_single(n0, SINGLE, 1.0, max_body=None)
    assert b.rotate_single(n0, {((4, 1), (5, 0)): 1, ((5, 1), (4, 0)): -1}, 0.9, max_body=None) == {((0, 1), (0, 0)): 1}
    for mb in (None, 0, 3):
        assert b.rotate_single({(): 5.0}, SINGLE, 0.7, max_body=mb) == {(): 5 + 0j}
    two_body = {((1, 1), (0, 1), (1, 0), (0, 0)): 1}
    assert b.rotate_single(two_body, {}, 0.7, max_body=0) == {((1, 1), (0, 1), (1, 0), (0, 0)): 1}
    assert b.rotate_single({}, SINGLE, 0.7, max_body=None) == {}
    # the cap acts on the result: the one-body and constant part of the exact rotation
    full = b.rotate_single({((0, 1), (0, 0)): 1}, doubles_generator(2, 3, 0, 1), 0.6, max_body=None)
    assert b.rotate_single({((0, 1), (0, 0)): 1}, doubles_generator(2, 3, 0, 1), 0.6, max_body=1) == \
        {t: c for t, c in full.items() if len(t) <= 2}
    assert any(len(t) == 4 for t in full)


# ---- Hartree-Fock values, gradient and optimal angle ------------------------------------------

@pytest.mark.parametrize("op, occ, value", [
    ({}, {0}, 0), ({((0, 1),): 1e-13}, {0}, 0),
    ({(): 2 - 1j}, set(), 2 - 1j),
    ({((3, 1), (3, 0)): 1}, {3}, 1), ({((3, 1), (3, 0)): 1}, {2}, 0),
    ({((3, 1), (1, 1), (3, 0), (1, 0)): 1}, {1, 3}, -1), ({((3, 1), (1, 1), (3, 0), (1, 0)): 1}, {1}, 0),
    ({((5, 1), (3, 1), (1, 1), (5, 0), (3, 0), (1, 0)): 1}, {1, 3, 5}, -1),
    ({((7, 1), (5, 1), (3, 1), (1, 1), (7, 0), (5, 0), (3, 0), (1, 0)): 1}, {1, 3, 5, 7}, 1),
    ({((2, 0), (2, 1)): 1}, set(), 1), ({((2, 0), (2, 1)): 1}, {2}, 0),  # evaluated as written
    ({((0, 1),): 1, ((0, 1), (1, 0)): 1}, {0, 1}, 0),  # lone modes
    ({((40, 1), (40, 0)): 1}, {40}, 1), ({((40, 1), (40, 0)): 1}, {40 + 64}, 0),
    ({((3, 1), (1, 1), (3, 0), (1, 0)): 1}, [1, 3, 3, 1], -1),
    ({((3, 1), (1, 1), (3, 0), (1, 0)): 1}, (p for p in (1, 3)), -1),
])
def test_hf_expectation_table(device, op, occ, value):
    got = Brevik().hf_expectation(op, occ)
    assert type(got) is complex and abs(got - value) < 1e-15


BACKENDS = [Lirvane, Tamsel, Brevik]


@pytest.mark.parametrize("seed, n_spinorb", [(1, 6), (2, 7), (3, 8)])
def test_hf_value_is_the_determinants_own_on_every_backend(device, seed, n_spinorb):
    # random operators of up to four-body terms, in and out of normal order,
    # on determinants of every filling
    rng = random.Random(seed)
    op = random_op(rng, n_spinorb, 60, max_len=8)
    op.update(random_op(rng, n_spinorb, 60, max_len=8, number_conserving=True))
    for occ in ({0, 1}, {0, 2, 3, 5}, set(range(n_spinorb - 1)), set()):
        want = sparse_determinant_value(op, occ, n_spinorb)
        assert want == pytest.approx(determinant_expectation(op, occ), abs=1e-12)
        got = [cls().hf_expectation(op, occ) for cls in BACKENDS]
        assert all(type(v) is complex for v in got)
        assert max(abs(v - want) for v in got) < 1e-10, (occ, got, want)


@pytest.mark.parametrize("name", ["lih", "h2o"])
def test_hf_value_of_a_molecular_hamiltonian_is_its_reference_energy(device, lih_cas22, h2o_cas43, name):
    problem = {"lih": lih_cas22, "h2o": h2o_cas43}[name]
    h = dict(problem.hamiltonian.terms)
    for cls in BACKENDS:
        assert cls().hf_expectation(h, problem.occupied).real == pytest.approx(problem.e_ref, abs=1e-9), cls
    # and term by term: each body rank on its own
    by_rank = {}
    for t, c in h.items():
        by_rank.setdefault(len(t) // 2, {})[t] = c
    for part in by_rank.values():
        values = [cls().hf_expectation(part, problem.occupied) for cls in BACKENDS]
        assert max(abs(v - values[0]) for v in values) < 1e-10


def test_hf_value_per_monomial_edges(device, lih):
    assert Brevik._hf_value_per_monomial(np, arr([]), arr([]), np.zeros(0, complex), lih.occupied).dtype == np.complex128
    with pytest.raises(ValueError):
        Brevik().hf_expectation(lih.hamiltonian, {-1})


@pytest.mark.parametrize("cls", BACKENDS)
def test_gradients_agree_on_every_backend(device, lih, lih_pool, cls):
    h, occ = lih.hamiltonian, lih.occupied
    want = [Lirvane().gradient(h, a, occ) for a in lih_pool]
    got = [cls().gradient(h, a, occ) for a in lih_pool]
    assert max(abs(w) for w in want) > 1e-3
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-10)


def test_gradient_is_the_slope_of_its_own_energy(device, lih, lih_pool):
    b = Brevik()
    h, occ = lih.hamiltonian, lih.occupied
    step = 1e-5
    for a in lih_pool:
        energy = lambda t: b.hf_expectation(b.rotate_single(h, a, t, max_body=None), occ).real
        slope = (energy(step) - energy(-step)) / (2 * step)
        g = b.gradient(h, a, occ)
        assert type(g) is float and g == pytest.approx(slope, abs=1e-7)
    assert b.gradient({}, lih_pool[0], occ) == 0.0 == b.gradient(h, {}, occ)
    assert b.gradient({((0, 1), (0, 0)): 1, ((1, 1), (1, 0)): 1}, doubles_generator(6, 7, 8, 9), occ) == 0.0


def test_optimal_theta_is_the_minimum_of_its_own_energy(device, lih, lih_pool):
    # The energy of the rotated operator is a trigonometric polynomial of
    # degree 2 in θ: five rotations fix it, a sixth checks it, and a fine
    # grid on the fitted curve finds its minimum.
    b = Brevik()
    h, occ = lih.hamiltonian, lih.occupied

    def basis(t):
        return [1.0, math.sin(t), math.cos(t), math.sin(2 * t), math.cos(2 * t)]

    grid = np.linspace(-np.pi, np.pi, 20001)
    on_grid = np.stack([np.ones_like(grid), np.sin(grid), np.cos(grid), np.sin(2 * grid), np.cos(2 * grid)], axis=1)
    for a in lih_pool:
        energy = lambda t: b.hf_expectation(b.rotate_single(h, a, t, max_body=None), occ).real
        samples = [-2.5, -1.1, 0.3, 1.4, 2.9]
        fit = np.linalg.solve(np.array([basis(t) for t in samples]), [energy(t) for t in samples])
        assert float(np.dot(basis(0.77), fit)) == pytest.approx(energy(0.77), abs=1e-10)
        theta = b.optimal_theta(h, a, occ, lih.n_orb)
        assert type(theta) is float
        assert float(np.dot(basis(theta), fit)) <= (on_grid @ fit).min() + 1e-9
        assert theta == pytest.approx(Tamsel().optimal_theta(h, a, occ, lih.n_orb), abs=1e-6)
        for n_orb in (0, -5, 3.0):
            assert b.optimal_theta(h, a, occ, n_orb) == theta


@pytest.mark.parametrize("h, a, occ, theta", [
    ({}, SINGLE, {0}, 0.0), ({((0, 1), (0, 0)): 1}, {}, {0}, 0.0),
    ({(): 3, ((4, 1), (4, 0)): 1}, SINGLE, {0}, 0.0),  # no monomial shares a mode with A
    ({((0, 1), (1, 0)): 1, ((1, 1), (0, 0)): 1}, SINGLE, set(), 0.0),  # all five coefficients vanish
    ({((0, 1), (0, 0)): 1}, SINGLE, {0}, -math.pi / 2),  # cos²θ: ±π/2 tie, the negative one
    ({((1, 1), (1, 0)): 1}, SINGLE, {0}, 0.0),  # sin²θ: already at the minimum
])
def test_optimal_theta_table(device, h, a, occ, theta):
    got = Brevik().optimal_theta(h, a, occ, 2)
    assert type(got) is float and got == theta


# ---- Majorana columns ----------------------------------------------------------------------------

@pytest.mark.parametrize("op, cols", [
    ({}, {}), ({(): 3}, {}),
    ({((2, 1), (2, 0)): 1}, {0b110000: 0.5}), ({((2, 1), (2, 0)): -1}, {0b110000: -0.5}),
    ({((0, 1), (0, 0)): 2e-10}, {}), ({((0, 1), (0, 0)): 2.2e-10}, {3: 1.1e-10}),  # the 1e-10 edge
    ({((0, 1), (0, 0)): -2 - 2j}, {}),  # a monomial coefficient 1 − i collapses to 0
    ({((40, 1), (40, 0)): 1}, {3 << 80: 0.5}),
])
def test_real_cols_table(device, op, cols):
    got = Brevik().majorana_real_cols(op)
    assert got.keys() == cols.keys() and all(abs(got[k] - v) < 1e-20 for k, v in cols.items())
    assert list(got) == sorted(got) and all(type(v) is float for v in got.values())


# ---- whole methods ---------------------------------------------------------------------------------

def lih_input(backend):
    """The end-to-end LiH CAS(2,2) input of three dalmo steps, on `backend`."""
    from test_end_to_end import LIH_INPUT

    return LIH_INPUT.format(extra="verbose 0").replace("backend       cpu", f"backend       {backend}")


def test_the_registry_hands_out_the_gpu_backend_when_a_device_answers(monkeypatch):
    from karvel.backends.registry import get_backend

    monkeypatch.setitem(sys.modules, "cupy", fake_cupy(1))
    assert type(get_backend("gpu")) is Brevik
    monkeypatch.setitem(sys.modules, "cupy", fake_cupy(0))
    assert type(get_backend("gpu")) is Lirvane


def test_dalmo_on_the_gpu_backend(device, tmp_path, monkeypatch):
    from karvel import run_calculation

    monkeypatch.chdir(tmp_path)
    gpu = run_calculation(lih_input("gpu"), text=True)
    cpu = run_calculation(lih_input("cpu"), text=True)
    assert gpu.backend == "gpu" and cpu.backend == "cpu"
    # the greedy choice takes |gradient|, which the Hartree-Fock sign rule does
    # not change, and the closed-form angles agree with the CPU backend's line
    # search to its tolerance
    assert gpu.energy == pytest.approx(cpu.energy, abs=1e-8)
    # the per-step truncation breaks ties between spin-mirror terms by term
    # order, which the lowering does not share with the CPU kernel: compare
    # the spectra
    spectra = [np.linalg.eigvalsh(matrix_of(r.effective_hamiltonian, 4)) for r in (gpu, cpu)]
    assert np.abs(spectra[0] - spectra[1]).max() < 1e-7


def lih_calculation(method, backend, **rem):
    """LiH CAS(2,2) for `method` on `backend`, through the keyword registry
    (which keeps a method's own unregistered options, such as gristo_bch_order)."""
    from karvel.input.keywords import Calculation

    from conftest import LIH_ATOMS

    molecule = {"charge": 0, "multiplicity": 1, "atoms": LIH_ATOMS, "units": "angstrom"}
    rem = {"method": method, "backend": backend, "active_space": "manual", "n_act": 2, "n_act_elec": 2,
           "orbital_opt": False, "lcu_norm": True, "verbose": 0, **rem}
    return Calculation.from_blocks(molecule, rem, {})


def cpu_and_gpu(method, **rem):
    from karvel import run_calculation

    gpu, cpu = (run_calculation(lih_calculation(method, backend, **rem)) for backend in ("gpu", "cpu"))
    assert (gpu.method, gpu.backend, cpu.backend) == (method, "gpu", "cpu")
    return gpu, cpu


def assert_same_fold(gpu, cpu, tol=1e-8):
    assert gpu.energy == pytest.approx(cpu.energy, abs=tol)
    spectra = [np.linalg.eigvals(matrix_of(r.effective_hamiltonian, 4)) for r in (gpu, cpu)]
    assert np.abs(np.sort_complex(spectra[0]) - np.sort_complex(spectra[1])).max() < tol


# gristo on a small pool with two nested commutators: the series on the NumPy
# stand-in is slow at the default six
SMALL_GRISTO = dict(pool_tol=0.02, gristo_bch_order=2)


@pytest.mark.parametrize("method, rem, same", [
    ("fenwa", {}, ["sigma_terms", "n_folded", "sigma_l1", "lambda"]),
    ("vethra", {}, ["cluster_terms", "eigenvalue_imag", "nonhermiticity_l1", "lambda"]),
    # the seeded amplitudes folded once: no Hartree-Fock value enters
    ("gristo", dict(SMALL_GRISTO, gristo_residual_tol=0), ["pool_size", "seed_norm", "theta_norm", "lambda"]),
])
def test_one_shot_folds_on_the_gpu_backend(device, tmp_path, monkeypatch, method, rem, same):
    # the transforms take no Hartree-Fock value: the folds agree with the CPU backend's
    monkeypatch.chdir(tmp_path)
    gpu, cpu = cpu_and_gpu(method, **rem)
    assert_same_fold(gpu, cpu)
    for key in same:
        assert gpu.observables[key] == pytest.approx(cpu.observables[key], abs=1e-8), key
    if method == "fenwa":
        # the Hartree-Fock value is the determinant's on both backends
        assert gpu.observables["dE_hf_mHa"] == pytest.approx(cpu.observables["dE_hf_mHa"], abs=1e-8)


def test_gristo_solves_alike_on_every_backend(device, lih_cas22):
    # r_μ = ⟨HF|τ_μ† H̄|HF⟩ on a small pool (one nested commutator keeps the
    # NumPy stand-in quick): the three backends take the same steps, downhill,
    # and converge to the same amplitudes
    from karvel.core.amplitudes import screened_doubles_pool
    from karvel.methods.gristo import _excitation_term, _projective_solve

    occ = lih_cas22.occupied
    pool = list(screened_doubles_pool(lih_cas22, kind="ccsd_screened", tol=0.02))
    terms = [_excitation_term(g, occ) for g in pool]
    theta = np.linspace(-0.06, 0.04, len(pool))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # three iterations do not converge
        steps = [_projective_solve(lih_cas22, b, pool, terms, occ, theta, 1e-12, n_comm=1, max_iter=3)
                 for b in (Lirvane(), Tamsel(), Brevik())]
    history = steps[0][1]
    assert history[0] > 1e-2 and history[2] < history[1] / 2 < history[0] / 4
    for got in steps[1:]:
        np.testing.assert_allclose(got[1], history, rtol=0, atol=1e-10)
        np.testing.assert_allclose(got[0], steps[0][0], rtol=0, atol=1e-10)
    solved, history, n_iter = _projective_solve(lih_cas22, Tamsel(), pool, terms, occ, theta, 1e-10, n_comm=1)
    assert history[-1] < 1e-10 and n_iter < 50
    near = solved + 1e-4 * np.cos(np.arange(len(pool)))
    gpu, history, n_iter = _projective_solve(lih_cas22, Brevik(), pool, terms, occ, near, 1e-8, n_comm=1)
    assert history[-1] < 1e-8 and n_iter < 20
    np.testing.assert_allclose(gpu, solved, rtol=0, atol=1e-7)

