import os
import signal
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SANDBOX = os.path.join(ROOT, "sandbox")

# The stand-in host modules and the oracle are importable by every test.
for path in (SANDBOX, HERE):
    if path not in sys.path:
        sys.path.insert(0, path)


def run_fresh(code, *, cwd=None, env=None, check=True, timeout=120):
    """Runs `code` in a new interpreter (module loading happens once per process);
    `timeout` only stops a hung child, so it is generous."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join([SANDBOX, HERE])
    if env:
        full_env.update(env)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd or HERE,
                          env=full_env, capture_output=True, text=True, timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture
def fresh():
    return run_fresh


@pytest.fixture
def alarm():
    """Arms a repeating real-time timer whose handler calls `action()`
    once it is armed; the timer and handler are restored afterwards."""
    if not hasattr(signal, "setitimer"):
        pytest.skip("no interval timers here")
    state = {"action": None}

    def handler(signum, frame):
        action, state["action"] = state["action"], None
        if action:
            action()

    previous = signal.signal(signal.SIGALRM, handler)

    def arm(action, period=0.002):
        state["action"] = action
        signal.setitimer(signal.ITIMER_REAL, period, period)

    yield arm
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def interrupt():
    raise KeyboardInterrupt
