"""A process that forks while another thread is inside the module: the child
inherits memory as the fork found it, locks included, but not the threads
that held them. The child's first record check (a set-up that logs) must not
wait for a thread that is not there. Each case runs in its own interpreter and
prints the child's exit status; a child stuck until its alarm ends by SIGALRM."""
import subprocess
import sys
import textwrap

import pytest

# Two threads write the first record of one target at once: each looks its
# logger up, and the one that loses the race to keep it drops its own. That
# logger's finalizer waits until the fork is over, so a thread sits inside the
# bridge's record path, without the interpreter lock, at the moment of the fork.
SETUP = """
import logging, os, signal, threading, warnings
import trelvik

warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a multi-threaded process
TARGET = "dravon.decode.schema.idl"
IDL = b"@mutable struct S { Unknown b; };"

def set_up():
    # The set-up leaves member b out and logs a warning about it.
    trelvik.RosCdrCodec("omgidl", "cdr", IDL, "S")

def in_child():
    signal.alarm(5)
    set_up()
    return 0

inside = threading.Event()
forked = threading.Event()

class Logger:
    def getEffectiveLevel(self):
        return logging.CRITICAL + 1
    def __del__(self):
        inside.set()
        forked.wait(60)

both = threading.Barrier(2, timeout=60)
first_two = [0]
real_get_logger = logging.getLogger
def get_logger(name=None):
    if name != TARGET or first_two[0] == 2:
        return real_get_logger(name)
    first_two[0] += 1
    both.wait()
    return Logger()
logging.getLogger = get_logger

threads = [threading.Thread(target=set_up, daemon=True) for _ in range(2)]
for t in threads:
    t.start()
assert inside.wait(60)
"""

FORKS = {
    "os.fork": """
        pid = os.fork()
        if pid == 0:
            os._exit(in_child())
        status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    """,
    "multiprocessing fork pool": """
        import multiprocessing
        with multiprocessing.get_context("fork").Pool(1) as pool:
            try:
                status = pool.apply_async(in_child).get(timeout=5)
            except multiprocessing.TimeoutError:
                status = "stuck"
    """,
}


@pytest.mark.parametrize("fork", FORKS.values(), ids=FORKS.keys())
def test_child_checks_records_while_a_thread_was_inside_the_bridge(fork):
    code = "\n".join(textwrap.dedent(p) for p in (SETUP, fork, """
        forked.set()
        for t in threads:
            t.join(60)
        print(status)
    """))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "0", "the child was stuck (-14: ended by its alarm)"
