"""Native calls made with a signal already pending, so that the first check for
Ctrl-C inside the call runs the signal's handler: no timer, no thread and no
large input is needed to land a signal inside a short call.

The signal is marked pending through the C API, and the call is made from C
(map over operator.call), so no Python code runs between the two and the
interpreter does not run the handler before the call does. A call that never
checks returns first, and the handler runs after it."""
import ctypes
import functools
import operator
import signal

SIGNAL = signal.SIGUSR1

_set_pending = functools.partial(ctypes.pythonapi.PyErr_SetInterruptEx, SIGNAL)
_run_handlers = ctypes.pythonapi.PyErr_CheckSignals


def call_with_signal_pending(call, handler):
    """Calls `call()`, a native callable (a bound method, or a functools.partial
    of one), with SIGNAL pending and `handler` installed for it; the handler
    has run when this returns. Returns True when `call` returned, False when
    it raised KeyboardInterrupt (swallowed here); other errors pass on."""
    returned = []
    previous = signal.signal(SIGNAL, handler)
    try:
        list(map(operator.call, [_set_pending, call, functools.partial(returned.append, True)]))
        _run_handlers()  # a call that never checked leaves the handler to run here
    except KeyboardInterrupt:
        pass
    finally:
        signal.signal(SIGNAL, previous)
    return bool(returned)


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def stops_at_first_check(call):
    """Whether `call()` stops with KeyboardInterrupt at its first check for
    Ctrl-C, raised by the handler of a signal pending when it starts: True
    when it raised without returning. A call that never asks returns, and is
    interrupted only after it."""
    return not call_with_signal_pending(call, _interrupt)
