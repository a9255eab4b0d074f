"""Builds pvrank._core from the repository's own engine sources in ../src."""

import glob
import os
import platform
import re
import sys

import pybind11
from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
engine = os.path.join(root, "src")

# pip >= 21.3 builds in place; a copy of python/ alone would compile nothing.
if not os.path.isfile(os.path.join(engine, "sim", "simulation.h")):
    raise SystemExit(
        f"pvrank: the engine's sources are not at {engine}; "
        "install from a checkout of the repository: python3 -m pip install --no-build-isolation ./python"
    )


def project_version():
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as cmake:
        found = re.search(r"project\(\s*pvrank\s+VERSION\s+([0-9.]+)", cmake.read())
    if not found:
        raise SystemExit("pvrank: no project(pvrank VERSION ...) in CMakeLists.txt")
    return found.group(1)


ENGINE_DIRECTORIES = ("random", "pvalues", "sim", "study")


def engine_files(pattern):
    # By directory, as CMake lists them, so new engine files are picked up.
    files = []
    for directory in ENGINE_DIRECTORIES:
        files += sorted(glob.glob(os.path.join(engine, directory, pattern)))
    return [os.path.relpath(f, here) for f in files]


version = project_version()

# The engine's flags: warnings on, and floating point exactly as in every
# other build (no contraction into fused multiply-adds, no fast-math).
flags = ["-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Wconversion", "-Wsign-conversion",
         "-ffp-contract=off", "-fno-fast-math", "-pthread"]
if re.match(r"^(i.86|x86)$", platform.machine()):
    flags += ["-msse2", "-mfpmath=sse"]

# pybind11's headers as system headers: the warnings are for our code.
flags += ["-isystem", pybind11.get_include()]

# The vector kernels, as CMakeLists.txt builds them: on x86-64 each kernel
# file gets its own instruction set and the path is chosen at run time.
macros = [("PVRANK_VERSION", f'"{version}"')]
kernel_flags = {}
if platform.machine() in ("x86_64", "AMD64", "amd64") and sys.maxsize > 2**32:
    macros.append(("PVRANK_X86_KERNELS", "1"))
    kernel_flags = {"avx2.cpp": ["-mavx2"], "avx512.cpp": ["-mavx512f", "-mavx512bw"]}


class BuildExt(build_ext):
    """build_ext with the kernel files' own flags."""

    def build_extensions(self):
        compile_one = self.compiler._compile

        def compile_with_kernel_flags(obj, src, ext, cc_args, extra_postargs, pp_opts):
            extra = kernel_flags.get(os.path.basename(src).rsplit("_", 1)[-1], [])
            compile_one(obj, src, ext, cc_args, extra_postargs + extra, pp_opts)

        self.compiler._compile = compile_with_kernel_flags
        super().build_extensions()

core = Pybind11Extension(
    "pvrank._core",
    ["src/pvrank/_core.cpp"] + engine_files("*.cpp"),
    # A changed header rebuilds the extension, not only a changed source.
    depends=engine_files("*.h"),
    include_pybind11=False,
    include_dirs=[os.path.relpath(engine, here)],
    define_macros=macros,
    extra_compile_args=flags,
    extra_link_args=["-pthread"],
    cxx_std=17,
)

ParallelCompile("PVRANK_BUILD_JOBS", default=4).install()

setup(version=version, ext_modules=[core], cmdclass={"build_ext": BuildExt})
