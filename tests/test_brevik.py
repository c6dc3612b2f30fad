"""The GPU backend with NumPy standing in for the device: the array primitives,
the kernel cache, the conversions, and every contract operation against the
CPU backends and exact matrix rotations."""
import math
import random
import sys
import types

import numpy as np
import pytest

from karvel.backends import brevik as brevik_module
from karvel.backends.brevik import Brevik
from karvel.backends.lirvane import Lirvane
from karvel.backends.tamsel import Tamsel
from karvel.downfold import majorana

from conftest import Molecule, assert_same_op, doubles_generator, of_terms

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
