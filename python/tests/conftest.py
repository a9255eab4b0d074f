"""The command-line programs that the package must agree with.

PVRANK and PVRANK_STUDY name them; otherwise they are taken from the
repository's build/ directory, and tests that need them are skipped when they
are not built."""

import os
import subprocess
from pathlib import Path

import pytest

BUILD = Path(__file__).resolve().parents[2] / "build"


def pytest_addoption(parser, pluginmanager):
    # pyproject.toml gives every test pytest-timeout's limit (Debian's
    # python3-pytest-timeout); without the plugin the option is only made
    # known, so that pytest does not warn of it.
    if not pluginmanager.has_plugin("timeout"):
        parser.addini("timeout", "each test's time limit in seconds, kept by pytest-timeout")


def _program(variable, name):
    given = os.environ.get(variable)
    if given:
        if not os.access(given, os.X_OK):
            pytest.fail(f"{variable}={given} is not an executable")
        return given
    default = BUILD / name
    if not os.access(default, os.X_OK):
        pytest.skip(f"{name} is not built (cmake --build build) and {variable} is not set")
    return str(default)


class Program:
    def __init__(self, path):
        self.path = path

    def __call__(self, *args, cwd=None):
        return subprocess.run([self.path, *map(str, args)], capture_output=True, text=True, cwd=cwd, timeout=120)

    def message(self, *args, cwd=None):
        """The one-line message of a refused run, without the program's prefix."""
        done = self(*args, cwd=cwd)
        assert done.returncode != 0 and done.stdout == "", done
        first = done.stderr.splitlines()[0]
        prefix = Path(self.path).name + ": "
        assert first.startswith(prefix), first
        return done.returncode, first[len(prefix):]

    def frame_message(self, *args, cwd=None, first=0):
        """message(), with the place as a package names it for a frame whose
        rows are numbered from first: the file's line N is row N - 2 + first,
        and the header (line 1) has no line."""
        status, message = self.message(*args, cwd=cwd)
        place, _, rest = message.partition(": ")
        name, _, line = place.rpartition(":")
        if line.isdigit():
            message = f"{name}: {rest}" if line == "1" else f"{name} row {int(line) - 2 + first}: {rest}"
        return status, message


@pytest.fixture(scope="session")
def pvrank_cli():
    return Program(_program("PVRANK", "pvrank"))


@pytest.fixture(scope="session")
def study_cli():
    return Program(_program("PVRANK_STUDY", "pvrank-study"))
