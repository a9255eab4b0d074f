import signal
import subprocess
import sys
import textwrap
import time

import pytest

# A call that runs for ever: only an exact 0 is accepted, and the formula
# gives one only for a deviate of 2^-54 or less. Another thread counts while
# it runs, which it can only do if the call has let go of the interpreter.
CHILD = textwrap.dedent(
    """
    import signal, sys, threading, time
    import pvrank

    signal.signal(signal.SIGINT, signal.default_int_handler)
    ticks = 0
    def count():
        global ticks
        while True:
            ticks += 1
            time.sleep(0.01)
    threading.Thread(target=count, daemon=True).start()
    cell = dict(noncentrality=5, testCount=1, refCount=0, alpha=0, independent=1, df=1)
    print("started", flush=True)
    try:
        if sys.argv[1] == "simulate":
            pvrank.simulate(1, 5, 1, 0, 0, 1, 1, 1)
        else:
            pvrank.study([cell] * 3, 100, jobs=2)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", ticks, flush=True)
    """
)


@pytest.mark.parametrize("call", ["simulate", "study"])
def test_ctrl_c_stops_a_long_call(call):
    child = subprocess.Popen([sys.executable, "-c", CHILD, call], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "started\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, _ = child.communicate(timeout=10)
        elapsed = time.monotonic() - sent
    finally:
        child.kill()
        child.wait()
    word, ticks = out.split()
    assert word == "KeyboardInterrupt" and child.returncode == 0
    # Polled every 100 ms; a generous bound for a shared machine.
    assert elapsed < 3, f"stopped {elapsed:.1f} s after Ctrl-C"
    assert int(ticks) >= 10, "the other thread did not run during the call"
