"""A progress bar for a study, where someone is watching."""

import contextlib
import sys


def _interactive():
    if hasattr(sys, "ps1") or sys.flags.interactive:
        return True
    # IPython and Jupyter kernels.
    shell = sys.modules.get("IPython")
    return shell is not None and getattr(shell, "get_ipython", lambda: None)() is not None


def _clock(seconds):
    if not seconds < 360000:  # NaN too: no pace yet
        return "--:--"
    s = round(seconds)
    return f"{s // 3600}:{s // 60 % 60:02d}:{s % 60:02d}" if s >= 3600 else f"{s // 60}:{s % 60:02d}"


@contextlib.contextmanager
def progress_reporter(asked):
    """The callback for the engine's progress (None: none). asked: True,
    False, or None for "when interactive". Needs tqdm (Debian's
    python3-tqdm); without it there is no bar."""
    if asked is None:
        asked = _interactive()
    elif not isinstance(asked, bool):
        raise TypeError(f"progress must be True, False or None, not {type(asked).__name__}")
    if not asked:
        yield None
        return
    try:
        if "ipykernel" in sys.modules:
            from tqdm.auto import tqdm
        else:
            from tqdm import tqdm
    except ImportError:
        yield None
        return
    # The engine's own count of chunks and time left, after the bar.
    bar = tqdm(total=1000, desc="starting", bar_format="pvrank study: {percentage:3.0f}%|{bar}| {desc}",
               file=sys.stderr, leave=False)

    def report(stage, chunks_done, chunks_total, cost_done, cost_total, seconds_left):
        if stage != "running":
            return
        done = round(1000 * cost_done / cost_total) if cost_total > 0 else 1000
        bar.set_description_str(f"{chunks_done}/{chunks_total} chunks, {_clock(seconds_left)} left", refresh=False)
        bar.update(max(0, done - bar.n))

    try:
        yield report
    finally:
        bar.close()
