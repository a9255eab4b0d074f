"""Builds pvrank._core from the repository's own engine sources in ../src, as
../src/engine.build describes them for every build of the engine."""

import glob
import os
import re
import sys
import tempfile

import pybind11
from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup
from setuptools.errors import CompileError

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


def read_rules(path):
    """The rules of the engine's build description: (line number, keyword, rest)."""
    rules = []
    with open(path, encoding="utf-8") as description:
        for number, line in enumerate(description, 1):
            line = line.split("#", 1)[0].strip()
            if line:
                keyword, *rest = line.split(None, 1)
                rules.append((number, keyword, rest[0] if rest else ""))
    return rules


ENGINE_BUILD = os.path.join(engine, "engine.build")
RULES = read_rules(ENGINE_BUILD)
ENGINE_DIRECTORIES = [d for _, keyword, rest in RULES if keyword == "sources" for d in rest.split()]
WARNINGS = [f for _, keyword, rest in RULES if keyword == "warnings" for f in rest.split()]

# A rule's test: compiles only where its expression holds.
PROBE = "#include <cfloat>\n#if !({})\n#error does not hold\n#endif\nint main() {{ return 0; }}\n"


def resolve_rules(compiles):
    """The engine's flags, defines and kernel flags (by file suffix) for one
    compiler, where compiles(flags, source) says whether source compiles."""
    flags, defines, kernel_flags = [], [], {}
    conditions, holds = {}, {}

    def test(name, extra):
        if name not in conditions:
            raise SystemExit(f"pvrank: {ENGINE_BUILD}: no 'when {name}' rule before its use")
        return compiles(flags + extra, PROBE.format(conditions[name]))

    def rule_holds(name):
        if name not in holds:
            holds[name] = test(name, [])
        return holds[name]

    for number, keyword, rest in RULES:
        words = rest.split()
        if keyword == "sources" or keyword == "warnings":
            pass
        elif keyword == "flags":
            flags += words
        elif keyword == "when" and len(words) >= 2:
            name, expression = rest.split(None, 1)
            conditions[name] = expression
        elif keyword == "require" and words:
            name, extra = words[0], words[1:]
            if not rule_holds(name):
                if not test(name, extra):
                    raise SystemExit(f"pvrank: this compiler fails '{name}' ({conditions[name]}) even with "
                                     f"{' '.join(extra)}; pvrank's results would differ from other platforms")
                flags += extra
                holds[name] = True
        elif keyword == "kernels" and len(words) == 2:
            if rule_holds(words[0]):
                macro, _, value = words[1].partition("=")
                defines.append((macro, value or None))
        elif keyword == "kernel" and len(words) >= 2:
            if rule_holds(words[0]):
                kernel_flags[words[1]] = words[2:]
        else:
            raise SystemExit(f"pvrank: {ENGINE_BUILD}:{number}: cannot read the rule: {keyword} {rest}")
    return flags, defines, kernel_flags


def engine_files(pattern):
    # By directory, as the build description lists them, so new engine files are picked up.
    files = []
    for directory in ENGINE_DIRECTORIES:
        files += sorted(glob.glob(os.path.join(engine, directory, pattern)))
    return [os.path.relpath(f, here) for f in files]


version = project_version()


class BuildExt(build_ext):
    """build_ext with the engine's build description applied for this compiler."""

    def compiles(self, flags, source):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "probe.cpp")
            with open(path, "w", encoding="utf-8") as probe:
                probe.write(source)
            # A failed test is an answer, not an error for the build log.
            sys.stderr.flush()
            saved = os.dup(2)
            try:
                with open(os.devnull, "w") as null:
                    os.dup2(null.fileno(), 2)
                self.compiler.compile([path], output_dir=work, extra_postargs=["-std=c++17"] + flags)
                return True
            except CompileError:
                return False
            finally:
                os.dup2(saved, 2)
                os.close(saved)

    def build_extensions(self):
        flags, defines, kernel_flags = resolve_rules(self.compiles)
        print(f"pvrank: engine flags {' '.join(flags)}; defines {defines}; kernels {kernel_flags}")
        for extension in self.extensions:
            extension.extra_compile_args += flags
            extension.define_macros += defines

        compile_one = self.compiler._compile

        def compile_with_kernel_flags(obj, src, ext, cc_args, extra_postargs, pp_opts):
            name = os.path.basename(src)
            extra = [f for suffix, fs in kernel_flags.items() if name.endswith(f"_{suffix}.cpp") for f in fs]
            compile_one(obj, src, ext, cc_args, extra_postargs + extra, pp_opts)

        self.compiler._compile = compile_with_kernel_flags
        super().build_extensions()


core = Pybind11Extension(
    "pvrank._core",
    ["src/pvrank/_core.cpp"] + engine_files("*.cpp"),
    # A changed header or build rule rebuilds the extension, not only a changed source.
    depends=engine_files("*.h") + [os.path.relpath(ENGINE_BUILD, here)],
    include_pybind11=False,
    include_dirs=[os.path.relpath(engine, here)],
    define_macros=[("PVRANK_VERSION", f'"{version}"')],
    # Warnings for the project's own code; pybind11's headers as system headers.
    extra_compile_args=WARNINGS + ["-pthread", "-isystem", pybind11.get_include()],
    extra_link_args=["-pthread"],
    cxx_std=17,
)

ParallelCompile("PVRANK_BUILD_JOBS", default=4).install()

setup(version=version, ext_modules=[core], cmdclass={"build_ext": BuildExt})
