"""The GPU backend's kernel source and availability through a real CuPy.

No device is needed: NVRTC compiles the kernel to PTX for a fixed
architecture, and without a device `available` answers False and the kernel
is refused. Skipped where CuPy (the optional gpu extra) is not installed.
Self-contained, so that it also runs with --noconftest in an environment that
has CuPy but not the rest of the test dependencies."""
import os
import re

import pytest

cupy = pytest.importorskip("cupy", reason="CuPy is not installed (the optional gpu extra)")
nvrtc = pytest.importorskip("cupy_backends.cuda.libs.nvrtc", reason="this CuPy has no NVRTC binding")

from karvel.backends.brevik import _MAJ_CUDA_SRC, Brevik  # noqa: E402


def has_device():
    try:
        return cupy.cuda.runtime.getDeviceCount() > 0
    except Exception:
        return False


def test_kernel_source_compiles_to_ptx():
    # CuPy's own headers: complex.cuh and the parts of CCCL it includes
    base = os.path.join(os.path.dirname(cupy.__file__), "_core", "include")
    includes = [base] + [os.path.join(base, "cupy", "_cccl", d) for d in ("libcudacxx", "thrust", "cub")]
    try:
        prog = nvrtc.createProgram(_MAJ_CUDA_SRC, "maj_product.cu", (), ())
    except Exception as e:  # the NVRTC library itself is missing
        pytest.skip(f"NVRTC is not loadable: {e}")
    try:
        nvrtc.compileProgram(prog, ["-std=c++17", "-arch=compute_75"] + ["-I" + d for d in includes])
    except nvrtc.NVRTCError:
        pytest.fail(nvrtc.getProgramLog(prog))
    ptx = nvrtc.getPTX(prog).decode()
    entry = re.search(r"\.entry maj_product\((.*?)\)", ptx, re.S)
    assert entry, "maj_product must keep its unmangled name"
    assert len(re.findall(r"\.param", entry.group(1))) == 11


@pytest.mark.skipif(has_device(), reason="a CUDA device is present")
def test_no_device_means_unavailable_and_no_kernel(monkeypatch):
    assert Brevik().available() is False
    assert Brevik._xp() is cupy
    monkeypatch.setattr(Brevik, "_cuda_product_fn", None)
    monkeypatch.delenv("KARVEL_GPU_RAWKERNEL", raising=False)
    assert Brevik._cuda_product(cupy) is None and Brevik._cuda_product_fn is False
