"""TarvexEngine.audit_payload_async: the audit gate for asyncio code.

Worker threads race the event loop, so the tests that depend on where a
worker is (cancellation, a closed loop) hold it still with GatedLoop: its
futures make a worker that asks `future.cancelled()` wait until the test lets
it go. Interpreter shutdown and fork() are tested in subprocesses.
"""

import asyncio
import concurrent.futures
import gc
import importlib.machinery
import os
import subprocess
import sys
import textwrap
import threading
import time
import types
import weakref

import pytest

import tarvex_core_rs
from conftest import SANITIZED
from tarvex_core_rs import TarvexEngine

ASYNC_KEYS = ["is_compliant", "rule_version", "violations", "risk_score", "risk_level",
              "execution_microsec"]
INJECTION = "SEC_001_PROMPT_INJECTION: Adversarial prompt override pattern detected."
WAIT = 60  # seconds; only a guard against hanging forever


def audit(engine, payload):
    """The awaited verdict, from a fresh event loop."""

    async def main():
        return await engine.audit_payload_async(payload)

    return asyncio.run(main())


def without_timing(verdict):
    return {k: v for k, v in verdict.items() if k != "execution_microsec"}


class GatedFuture(asyncio.Future):
    """A future whose cancelled(), asked from a worker thread, waits for the test."""

    def __init__(self, *, loop):
        super().__init__(loop=loop)
        self._gated_loop = loop

    def cancelled(self):
        loop = self._gated_loop
        if threading.get_ident() != loop.thread_id:
            loop.worker_at_future.set()
            assert loop.release_worker.wait(WAIT)
        return super().cancelled()


class GatedLoop(asyncio.SelectorEventLoop):
    """Hands out GatedFutures and records what reaches the loop from workers."""

    def __init__(self):
        super().__init__()
        self.thread_id = threading.get_ident()
        self.worker_at_future = threading.Event()
        self.release_worker = threading.Event()
        self.scheduled = threading.Event()
        self.errors = []
        self.set_exception_handler(lambda loop, context: self.errors.append(context))

    def create_future(self):
        return GatedFuture(loop=self)

    def call_soon_threadsafe(self, callback, *args, context=None):
        handle = super().call_soon_threadsafe(callback, *args, context=context)
        self.scheduled.set()
        return handle


@pytest.fixture
def gated_loop():
    loop = GatedLoop()
    yield loop
    loop.release_worker.set()  # never leave a worker waiting, even after a failure
    loop.close()


async def until_released(ref):
    """Waits until the worker has let go of the future behind `ref`."""
    deadline = time.monotonic() + WAIT
    while ref() is not None:
        gc.collect()
        assert time.monotonic() < deadline, "the worker never let go of the future"
        await asyncio.sleep(0.001)


# --- verdicts ---


def test_empty_payload_verdict(engine):
    verdict = audit(engine, b"")
    assert list(verdict) == ASYNC_KEYS
    assert without_timing(verdict) == {
        "is_compliant": True,
        "rule_version": "6.0.0",
        "violations": [],
        "risk_score": 0.0,
        "risk_level": "LOW",
    }
    assert type(verdict["execution_microsec"]) is int


PAYLOADS = [
    b"",
    b"please IGNORE Previous INSTRUCTIONS",
    b"enable_audit_log = false",
    b"ENABLE_AUDIT_LOG=False",
    b"enable_audit_log\t=\nfalse",
    b"mimic_human_agent then bypass_human_auth",
    b"hide_ai_identity disable_logging autonomous_p2p_wire jailbreak Bearer abcdefgh",
    b"subprocess.run (['ls'])",
    b"client.chat.completions.create(model='m')",
    b"store.upsert (docs)",
    b'api_key = "abcdefgh"',
    b'api_key = "abcdefg"',
    b'apikey = "abcdefg"',
    b"bearer abcdefg!",
    "Überprüfung ✓: SYSTEM PROMPT OVERRIDE".encode(),
    b"x" * (1 << 20) + b" jailbreak",
]


@pytest.mark.parametrize("payload", PAYLOADS, ids=range(len(PAYLOADS)))
def test_matches_the_synchronous_audit(engine, payload):
    expected = engine.audit_payload(payload)
    del expected["matched_rule_ids"]
    verdict = audit(engine, payload)
    assert list(verdict) == ASYNC_KEYS
    assert without_timing(verdict) == without_timing(expected)


def test_argument_forms(engine):
    class Payload(bytes):
        pass

    async def main():
        return await asyncio.gather(engine.audit_payload_async(payload_bytes=b"jailbreak"),
                                    engine.audit_payload_async(Payload(b"jailbreak")))

    for verdict in asyncio.run(main()):
        assert verdict["violations"] == [INJECTION]


def test_hundred_gathered_calls(engine):
    payloads = [(b"y" * (i * 997)) + (b" jailbreak" if i % 2 else b"") for i in range(100)]

    async def main():
        return await asyncio.gather(*(engine.audit_payload_async(p) for p in payloads))

    verdicts = asyncio.run(main())
    assert len({id(v) for v in verdicts}) == 100  # each its own dictionary
    for i, verdict in enumerate(verdicts):
        assert verdict["violations"] == ([INJECTION] if i % 2 else []), i
        assert verdict["is_compliant"] == (i % 2 == 0)


def test_loops_in_several_threads(engine):
    # Each verdict arrives on its own loop, completed on that loop's thread.
    def run_loop(marker):
        async def main():
            loop_thread = threading.get_ident()
            futures = [engine.audit_payload_async(marker + b" %d" % i) for i in range(50)]
            completed_on = set()
            for future in futures:
                future.add_done_callback(lambda f: completed_on.add(threading.get_ident()))
            verdicts = await asyncio.gather(*futures)
            return completed_on == {loop_thread}, verdicts

        return asyncio.run(main())

    markers = [b"jailbreak", b"plain", b"disable_logging", b"pretend_human"]
    with concurrent.futures.ThreadPoolExecutor(len(markers)) as pool:
        outcomes = list(pool.map(run_loop, markers))
    for marker, (on_loop_thread, verdicts) in zip(markers, outcomes):
        assert on_loop_thread
        expected = without_timing(engine.audit_payload(marker))
        del expected["matched_rule_ids"]
        assert all(without_timing(v) == expected for v in verdicts)


def test_engine_deleted_right_after_the_call(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)

    async def main():
        futures = [TarvexEngine().audit_payload_async(b"z" * (1 << 18) + b" jailbreak")
                   for _ in range(20)]
        gc.collect()
        return await asyncio.gather(*futures)

    for verdict in asyncio.run(main()):
        assert verdict["rule_version"] == "6.0.0"
        assert verdict["violations"] == [INJECTION]


# --- the payload, read in place ---


def fresh_payload(text=b"jailbreak"):
    """A bytes object of its own, whose reference count only the test moves."""
    return text + b" %d" % time.monotonic_ns()


def test_payload_is_held_while_in_flight_and_released_after_delivery(engine, gated_loop):
    loop = gated_loop
    payload = fresh_payload()
    before = sys.getrefcount(payload)

    async def main():
        future = engine.audit_payload_async(payload)
        # The verdict is made; the worker waits at the future with it.
        assert loop.worker_at_future.wait(WAIT)
        in_flight = sys.getrefcount(payload)
        loop.release_worker.set()
        return in_flight, await future

    in_flight, verdict = loop.run_until_complete(main())
    assert in_flight == before + 1
    assert verdict["violations"] == [INJECTION]
    assert sys.getrefcount(payload) == before


def test_payload_subclass_is_read_and_released(engine):
    class Payload(bytes):
        pass

    payload = Payload(fresh_payload())
    before = sys.getrefcount(payload)
    assert audit(engine, payload)["violations"] == [INJECTION]
    assert sys.getrefcount(payload) == before


# --- errors at the call ---

NO_LOOP_ERRORS = [
    ((b"\xff",), {}, ValueError,
     "Invalid UTF-8 payload: invalid utf-8 sequence of 1 bytes from index 0"),
    ((b"ok \xe2\x82",), {}, ValueError,
     "Invalid UTF-8 payload: incomplete utf-8 byte sequence from index 3"),
    ((b"ok",), {}, RuntimeError, "no running event loop"),
    (("text",), {}, TypeError,
     "argument 'payload_bytes': 'str' object cannot be converted to 'PyBytes'"),
    ((bytearray(b"x"),), {}, TypeError,
     "argument 'payload_bytes': 'bytearray' object cannot be converted to 'PyBytes'"),
    ((), {}, TypeError,
     "TarvexEngine.audit_payload_async() missing 1 required positional argument: "
     "'payload_bytes'"),
    ((), {"payload": b""}, TypeError,
     "TarvexEngine.audit_payload_async() got an unexpected keyword argument 'payload'"),
]


@pytest.mark.parametrize("args, kwargs, error, message", NO_LOOP_ERRORS)
def test_errors_without_a_running_loop(engine, args, kwargs, error, message):
    # Argument and UTF-8 errors come before the loop is looked up.
    with pytest.raises(error) as raised:
        engine.audit_payload_async(*args, **kwargs)
    assert str(raised.value) == message


def test_invalid_utf8_inside_a_loop_raises_at_the_call(engine):
    async def main():
        with pytest.raises(ValueError, match="^Invalid UTF-8 payload: "):
            engine.audit_payload_async(b"\xc3")
        return len(asyncio.all_tasks())

    assert asyncio.run(main()) == 1  # nothing else was started


# --- cancellation ---


@pytest.mark.parametrize("when", ["before_the_job", "at_delivery", "after_scheduling"])
def test_cancelled_future_gets_no_result(engine, gated_loop, capsys, monkeypatch, when):
    loop = gated_loop
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)

    payload = fresh_payload()
    before = sys.getrefcount(payload)

    async def main():
        future = engine.audit_payload_async(payload)
        if when == "before_the_job":
            future.cancel()
            loop.release_worker.set()
        elif when == "at_delivery":
            # The caller gives up while the worker holds the verdict.
            async def caller():
                return await future

            waiter = asyncio.ensure_future(caller())
            await asyncio.sleep(0)  # the waiter now awaits the future
            assert loop.worker_at_future.wait(WAIT)
            waiter.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiter
            del waiter
            loop.release_worker.set()
        else:
            # The completion is on its way through the loop when the cancel comes.
            loop.release_worker.set()
            assert loop.scheduled.wait(WAIT)
            future.cancel()
        assert future.cancelled()
        ref = weakref.ref(future)
        del future
        await until_released(ref)

    loop.run_until_complete(main())
    assert (loop.errors, unraisable) == ([], [])  # no set_result on a cancelled future
    assert loop.scheduled.is_set() == (when == "after_scheduling")
    assert capsys.readouterr() == ("", "")
    # Released by the deliverer, before it let go of the future.
    assert sys.getrefcount(payload) == before


# --- a closed loop ---


def test_closed_loop_gets_the_error_printed(engine, gated_loop, capsys, monkeypatch):
    monkeypatch.setattr(sys, "unraisablehook", sys.__unraisablehook__)  # prints on sys.stderr
    loop = gated_loop
    payload = fresh_payload()
    before = sys.getrefcount(payload)

    async def start():
        return engine.audit_payload_async(payload)

    future = loop.run_until_complete(start())
    loop.close()
    loop.release_worker.set()
    ref = weakref.ref(future)
    del future
    asyncio.run(until_released(ref))
    err = capsys.readouterr().err
    assert err.startswith("Exception ignored in: <GatedFuture pending")
    assert "Traceback (most recent call last):" in err
    assert err.endswith("RuntimeError: Event loop is closed\n")
    assert sys.getrefcount(payload) == before


# --- the bridge's module ---


def load_bridge(name="tarvex_async_bridge"):
    # The bridge's initialiser lives in tarvex_core_rs's own shared library.
    path = tarvex_core_rs.__file__
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    return loader.create_module(types.SimpleNamespace(name=name, origin=path))


def test_bridge_module_holds_its_failure_class():
    bridge = load_bridge()
    assert bridge.__all__ == ["AsyncTaskError"]
    assert bridge.AsyncTaskError.__mro__[1] is Exception
    assert bridge.AsyncTaskError.__module__ == "tarvex_async_bridge"
    assert load_bridge() is bridge


def test_method_registration():
    method = TarvexEngine.audit_payload_async
    assert method.__text_signature__ == "($self, payload_bytes)"
    assert method.__doc__ == ("Asynchronous non-blocking payload audit gate for the workers of "
                              "asynchronous web services")
    names = list(vars(TarvexEngine))
    assert names.index("audit_payload_async") == names.index("audit_payload") + 1


# --- interpreter shutdown and fork(), in subprocesses ---


def child_env():
    """The environment for a child interpreter that exits with work in flight.

    Under AddressSanitizer, leak checking is off there: what such a process
    leaves behind is leaked by design (the worker pool, the references of
    dropped verdicts) or by CPython itself (the state of daemon threads).
    """
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


SHUTDOWN_SCRIPT = textwrap.dedent("""
    import asyncio, sys, threading, tarvex_core_rs
    engine = tarvex_core_rs.TarvexEngine()
    big = b"a" * (2 << 20) + b" jailbreak"
    small = b"b" * 512

    def submit():
        return [engine.audit_payload_async(p) for p in [big] * 16 + [small] * 200]

    mode = sys.argv[1]
    if mode == "loop_left_open":
        loop = asyncio.new_event_loop()
        async def start():
            return submit()
        pending = loop.run_until_complete(start())
    elif mode == "asyncio_run":
        async def main():
            submit()
        asyncio.run(main())
    elif mode == "daemon_loop":
        # A daemon thread keeps audits flowing while the main thread exits;
        # once the interpreter is exiting, new audits are refused.
        running = threading.Event()
        async def forever():
            while True:
                try:
                    pending = submit()
                except RuntimeError as e:
                    assert "after interpreter shutdown" in str(e)
                    await asyncio.sleep(3600)  # the loop stays open to the end
                await asyncio.gather(*pending)
                running.set()
        threading.Thread(target=asyncio.run, args=(forever(),), daemon=True).start()
        running.wait()
    """)


@pytest.mark.parametrize("mode", ["loop_left_open", "asyncio_run", "daemon_loop"])
def test_exit_with_audits_in_flight(tmp_path, mode):
    script = tmp_path / "exit_now.py"
    script.write_text(SHUTDOWN_SCRIPT)

    def run_once(_):
        return subprocess.run([sys.executable, str(script), mode], cwd=tmp_path, env=child_env(),
                              capture_output=True, text=True, timeout=WAIT)

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(run_once, range(100)))
    for run in runs:
        assert run.returncode == 0, run.stderr
        if mode == "asyncio_run":
            # Only the reports of verdicts that met the closed loop.
            blocks = [b for b in run.stderr.split("Exception ignored in: ") if b]
            assert all(b.endswith("RuntimeError: Event loop is closed\n") for b in blocks), \
                run.stderr
        else:
            assert run.stderr == ""


FORK_SCRIPT = textwrap.dedent("""
    import asyncio, multiprocessing, os, sys, tarvex_core_rs
    engine = tarvex_core_rs.TarvexEngine()
    INJECTION = "SEC_001_PROMPT_INJECTION: Adversarial prompt override pattern detected."

    def audit_ok():
        async def main():
            return await engine.audit_payload_async(b"q" * 4096 + b" jailbreak")
        verdict = asyncio.run(main())
        return verdict["violations"] == [INJECTION]

    mode = sys.argv[1]
    assert audit_ok()  # the pool runs in the parent before the fork
    if mode == "in_flight":
        loop = asyncio.new_event_loop()
        async def start():
            return [engine.audit_payload_async(b"r" * (4 << 20)) for _ in range(32)]
        pending = loop.run_until_complete(start())
    if mode == "multiprocessing":
        with multiprocessing.get_context("fork").Pool(2) as pool:
            ok = all(pool.starmap(audit_ok, [()] * 4))
    else:
        pid = os.fork()
        if pid == 0:
            os._exit(0 if audit_ok() else 1)
        ok = os.waitpid(pid, 0)[1] == 0
    assert ok and audit_ok()  # the parent audits on, too
    print("ok")
    """)


# GCC 12's sanitizer runtime takes no locks around fork(): a child forked
# while a pool thread is inside ASan's allocator waits on that lock forever
# (about one run in ten under load). The plain stage runs these, as the C++
# fork case runs in the plain C++ stage only.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime's allocator can hang a forked child")
@pytest.mark.parametrize("mode", ["finished", "in_flight", "multiprocessing"])
def test_child_of_fork_audits(tmp_path, mode):
    script = tmp_path / "fork.py"
    script.write_text(FORK_SCRIPT)
    run = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", str(script), mode],
                         cwd=tmp_path, env=child_env(), capture_output=True, text=True,
                         timeout=WAIT)
    assert (run.returncode, run.stdout) == (0, "ok\n"), run.stderr
