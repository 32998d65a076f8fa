"""A daemon thread still inside a call when the program ends: the interpreter
ends it as it asks for the lock, by unwinding its stack, and the process
exits as plain Python's would."""
import os

import pytest

from conftest import SANDBOX
from kestrin_support import ANCHOR, install, run, write

# What the daemon thread does, over and over; each row ends the thread at
# another kind of place.
CALLS = {
    # Inside Python code that a native loop calls (the reproducer).
    "interpreter draws": """
        import random, types, Varnel
        Varnel.random = types.SimpleNamespace(randint=random.randint)
        def call():
            Varnel.Varnel_Percentage(0.01, 10**6, 10**6, 10**6, "u", True)
    """,
    # Taking the lock back after a pause of the native loop.
    "native draws": """
        import Varnel
        def call():
            Varnel.Varnel_Percentage(0.01, 10**6, 10**6, 10**6, "u", True)
    """,
    # In a __del__ that a native loop's decref runs.
    "a decref": """
        import random, types, Varnel
        class Drawn(int):
            def __del__(self):
                while True:
                    pass
        Varnel.random = types.SimpleNamespace(randint=lambda a, b: Drawn(random.randint(a, b)))
        def call():
            Varnel.Varnel_Simulator(1, 1000, 100, 300)
    """,
    # In the __exit__ of a `with` that is handling the body's exception.
    "installer": """
        import Kestrin
        class Stuck:
            def __enter__(self):
                return self
            def readlines(self):
                raise OSError("unreadable")
            def __exit__(self, *exc):
                while True:
                    pass
        Kestrin.open = lambda *args: Stuck()
        def call():
            Kestrin.add_code_after_line("index.html", "x", "y")
    """,
    # A large exact solve.
    "odds": """
        import varnel_odds
        def call():
            varnel_odds.odds(0.01, 10**4, 10**4, 10**4)
    """,
}


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer does not follow the C library's unwinding of an "
                           "ended thread through its frames (stale stack poison)")
@pytest.mark.parametrize("calls", CALLS.values(), ids=CALLS.keys())
def test_program_ends_cleanly_with_a_daemon_thread_inside_a_call(tmp_path, calls):
    # The installer is imported only from a copy in a folder of its own.
    install(tmp_path)
    write(os.path.join(tmp_path, "index.html"), (ANCHOR + "\n").encode())
    proc = run(tmp_path, calls + """
        import threading, time
        def forever():
            while True:
                call()
        thread = threading.Thread(target=forever, daemon=True)
        thread.start()
        time.sleep(0.5)
        print(thread.is_alive())
    """, env={"PYTHONPATH": os.pathsep.join([str(tmp_path), SANDBOX])})
    assert (proc.returncode, proc.stderr, proc.stdout) == (0, "", "True\n")
