import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# A call that runs for ever: only an exact 0 is accepted, and the formula
# gives one only for a deviate of 2^-54 or less. The child says "running"
# once the call is under way: entered (seen by a profile hook at the call
# itself) and another thread has run ten times since, which it can only do
# if the call has let go of the interpreter.
CHILD = textwrap.dedent(
    """
    import signal, sys, threading, time
    import pvrank
    from pvrank import _core

    signal.signal(signal.SIGINT, signal.default_int_handler)
    long_call = _core.simulate if sys.argv[1] == "simulate" else _core.study
    entered = threading.Event()

    def watch(frame, event, arg):
        if event == "c_call" and arg is long_call:
            entered.set()

    def count():
        entered.wait()
        for _ in range(10):
            time.sleep(0.01)
        print("running", flush=True)

    threading.Thread(target=count, daemon=True).start()
    cell = dict(noncentrality=5, testCount=1, refCount=0, alpha=0, independent=1, df=1)
    try:
        sys.setprofile(watch)
        if sys.argv[1] == "simulate":
            pvrank.simulate(1, 5, 1, 0, 0, 1, 1, 1)
        else:
            pvrank.study([cell] * 3, 100, jobs=2)
    except KeyboardInterrupt:
        sys.setprofile(None)
        print("KeyboardInterrupt", flush=True)
    """
)


def line_within(stream, seconds):
    """The next line of stream, or None when none comes within seconds."""
    ready, _, _ = select.select([stream], [], [], seconds)
    return stream.readline() if ready else None


@pytest.mark.parametrize("call", ["simulate", "study"])
def test_ctrl_c_stops_a_long_call(call):
    child = subprocess.Popen([sys.executable, "-c", CHILD, call], stdout=subprocess.PIPE, text=True)
    try:
        # Generous: a loaded machine, or a sanitized build, starts slowly.
        sign = line_within(child.stdout, 120)
        assert sign == "running\n", "the call never let another thread run" if sign is None else sign
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, _ = child.communicate(timeout=30)
        elapsed = time.monotonic() - sent
    finally:
        child.kill()
        child.wait()
    assert out == "KeyboardInterrupt\n" and child.returncode == 0, (out, child.returncode)
    # Polled every 100 ms; a generous bound for a shared machine.
    assert elapsed < 3, f"stopped {elapsed:.1f} s after Ctrl-C"
