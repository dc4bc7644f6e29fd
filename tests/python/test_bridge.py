"""The blocking bridge: interrupts, cancellation, threads and refused nested calls. Signal tests run in child
interpreters so a stray signal never reaches the test runner."""

import textwrap
import threading

import pytest

import support

PRELUDE = textwrap.dedent("""
    import os, signal, sys, threading, time
    sys.path.insert(0, {tests!r})
    import support
    t = support.load_testing()

    def wait_for(predicate, timeout=5.0):
        end = time.monotonic() + timeout
        while not predicate():
            assert time.monotonic() < end, "timed out"
            time.sleep(0.005)
""")


def run(tmp_path, body):
    site = support.make_site(tmp_path / "site")
    code = PRELUDE.format(tests=str(support.ROOT / "tests" / "python")) + textwrap.dedent(body)
    out = support.run_python(code, site)
    assert out.returncode == 0, out.stderr.decode()
    return out.stdout.decode()


@pytest.fixture(scope="module")
def hooks():
    return support.load_testing()


def test_interrupt_ends_the_call_promptly_and_cancels_the_work(tmp_path):
    out = run(tmp_path, """
        sent = []
        def interrupt():
            time.sleep(1.0)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt).start()
        try:
            t.sleep(30)
        except KeyboardInterrupt:
            print("interrupted")
        # the abandoned timer really stops
        wait_for(lambda: t.timer_counts()[2] == 1)
        print(t.timer_counts())
        print(t.sleep(0.01))
    """)
    assert out == "interrupted\n(1, 0, 1)\nTrue\n"


def test_interrupt_latency_is_within_150_ms(tmp_path):
    out = run(tmp_path, """
        results = []
        for _ in range(3):
            sent = []
            def interrupt():
                time.sleep(0.3)
                sent.append(time.monotonic())
                os.kill(os.getpid(), signal.SIGINT)
            threading.Thread(target=interrupt).start()
            try:
                t.sleep(30)
            except KeyboardInterrupt:
                results.append(time.monotonic() - sent[0])
        print(len(results), max(results) < 0.15)
    """)
    assert out == "3 True\n"


def test_handler_that_returns_normally_does_not_end_the_call(tmp_path):
    out = run(tmp_path, """
        seen = []
        signal.signal(signal.SIGUSR1, lambda *a: seen.append(1))
        threading.Timer(0.1, lambda: os.kill(os.getpid(), signal.SIGUSR1)).start()
        print(t.sleep(0.4), seen)
    """)
    assert out == "True [1]\n"


def test_handler_exception_is_raised_unchanged(tmp_path):
    out = run(tmp_path, """
        class Stop(Exception):
            pass
        def handler(*a):
            raise Stop("from handler")
        signal.signal(signal.SIGUSR1, handler)
        threading.Timer(0.1, lambda: os.kill(os.getpid(), signal.SIGUSR1)).start()
        try:
            t.sleep(30)
        except Stop as e:
            print(repr(e), e.__traceback__ is not None)
    """)
    assert out == "Stop('from handler') True\n"


def test_caller_holding_the_lock_still_gets_signal_checks(tmp_path):
    out = run(tmp_path, """
        class Alarm(Exception):
            pass
        def handler(*a):
            raise Alarm()
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            t.sleep(30, keep_gil=True)
        except Alarm:
            print("alarm")
    """)
    assert out == "alarm\n"


def test_call_inside_another_bridge_call_fails(tmp_path):
    out = run(tmp_path, """
        signal.signal(signal.SIGUSR1, lambda *a: t.sleep(0.01))
        threading.Timer(0.1, lambda: os.kill(os.getpid(), signal.SIGUSR1)).start()
        try:
            t.sleep(30)
        except RuntimeError as e:
            print(e)
        print(t.sleep(0.01))
    """)
    assert out == "Cannot block on the shared runtime from inside another blocking call on the same thread\nTrue\n"


def test_call_off_the_main_thread_is_not_interrupted(tmp_path):
    out = run(tmp_path, """
        result = []
        worker = threading.Thread(target=lambda: result.append(t.sleep(0.5)))
        worker.start()
        time.sleep(0.1)
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)
        except KeyboardInterrupt:
            pass
        worker.join()
        print(result)
    """)
    assert out == "[True]\n"


def test_two_threads_blocked_at_once_both_complete(hooks):
    results = {}
    barrier = threading.Barrier(2)

    def call(name, seconds):
        barrier.wait()
        results[name] = hooks.sleep(seconds)

    threads = [threading.Thread(target=call, args=(n, s)) for n, s in (("a", 0.3), ("b", 0.2))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(10)
    assert results == {"a": True, "b": True}


def test_call_from_a_runtime_worker_thread_fails_instead_of_deadlocking(hooks):
    with pytest.raises(RuntimeError, match="from one of its own worker threads"):
        hooks.block_on_from_runtime_thread()
    assert hooks.sleep(0) is True
