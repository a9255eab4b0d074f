"""Builds pvrank._core from the engine's own sources in engine/ (links to the
repository's src/ in a checkout, copies of them in a source distribution), as
engine/engine-build.sh reads engine/engine.build for this compiler."""

import glob
import os
import re
import subprocess

import pybind11
from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

# Paths are relative to this directory, where setuptools runs.
here = os.path.dirname(os.path.abspath(__file__))
ENGINE = "engine"
ENGINE_BUILD = os.path.join(ENGINE, "engine.build")
READER = os.path.join(ENGINE, "engine-build.sh")

if not os.path.isfile(os.path.join(here, ENGINE_BUILD)):
    raise SystemExit(
        f"pvrank: the engine's sources are not in {os.path.join(here, ENGINE)}; install from a source "
        "distribution or from a checkout of the repository whose links in python/engine/ resolve"
    )


def project_version():
    """A source distribution's PKG-INFO, else the project's CMakeLists.txt beside python/."""
    pkg_info = os.path.join(here, "PKG-INFO")
    if os.path.isfile(pkg_info):
        path, pattern = pkg_info, r"^Version:\s*(\S+)"
    else:
        path, pattern = os.path.join(os.path.dirname(here), "CMakeLists.txt"), r"project\(\s*pvrank\s+VERSION\s+([0-9.]+)"
    with open(path, encoding="utf-8") as text:
        found = re.search(pattern, text.read(), re.MULTILINE)
    if not found:
        raise SystemExit(f"pvrank: no version in {path}")
    return found.group(1)


def read_engine_build(compiler):
    """What the engine's build description says for this compiler (a command
    line): {'sources': [...], 'flags': [...], 'defines': [...], 'warnings':
    [...], 'kernel': {suffix: [flags]}}."""
    done = subprocess.run(["sh", READER, ENGINE_BUILD, *compiler], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"pvrank: {done.stderr.strip()}")
    build = {"kernel": {}}
    for line in done.stdout.splitlines():
        keyword, *words = line.split()
        if keyword == "kernel":
            build["kernel"][words[0]] = words[1:]
        else:
            build[keyword] = words
    return build


def engine_files(directories, pattern):
    files = []
    for directory in directories:
        path = os.path.join(ENGINE, directory)
        if not os.path.isdir(path):
            raise SystemExit(f"pvrank: {path} is missing: link it to the repository's src/{directory}")
        files += sorted(glob.glob(os.path.join(path, pattern)))
    return files


class BuildExt(build_ext):
    """build_ext with the engine's build description applied for this compiler."""

    def build_extensions(self):
        compiler = getattr(self.compiler, "compiler_so", None)
        if not compiler:
            raise SystemExit("pvrank: the engine builds with GCC or Clang")
        build = read_engine_build([*compiler, "-std=c++17"])
        print(f"pvrank: engine flags {' '.join(build['flags'])}; defines {' '.join(build['defines'])}; "
              f"kernels {build['kernel']}")
        defines = [(name, value or None) for name, _, value in (d.partition("=") for d in build["defines"])]
        for extension in self.extensions:
            extension.sources += engine_files(build["sources"], "*.cpp")
            # Warnings for the project's own code; pybind11's headers as system headers.
            extension.extra_compile_args += build["warnings"] + ["-pthread", "-isystem", pybind11.get_include()]
            extension.extra_compile_args += build["flags"]
            extension.define_macros += defines

        compile_one = self.compiler._compile

        def compile_with_kernel_flags(obj, src, ext, cc_args, extra_postargs, pp_opts):
            name = os.path.basename(src)
            extra = [f for suffix, fs in build["kernel"].items() if name.endswith(f"_{suffix}.cpp") for f in fs]
            compile_one(obj, src, ext, cc_args, extra_postargs + extra, pp_opts)

        self.compiler._compile = compile_with_kernel_flags
        super().build_extensions()


core = Pybind11Extension(
    "pvrank._core",
    ["src/pvrank/_core.cpp"],  # and the engine's sources, once the description is read
    # A changed header or build rule rebuilds the extension, not only a changed source.
    depends=glob.glob(os.path.join(ENGINE, "*", "*.h")) + [ENGINE_BUILD, READER],
    include_pybind11=False,
    include_dirs=[ENGINE],
    define_macros=[("PVRANK_VERSION", f'"{project_version()}"')],
    extra_link_args=["-pthread"],
    cxx_std=17,
)

ParallelCompile("PVRANK_BUILD_JOBS", default=4).install()

setup(version=project_version(), ext_modules=[core], cmdclass={"build_ext": BuildExt})
