// Stopping a long computation on the caller's request (Ctrl-C). Long loops call poll() between their
// steps; the binding layer installs the hook that asks the interpreter for pending signals. The hook
// runs only on the calling thread outside parallel regions, never on a pool thread.
#pragma once

namespace tavrel::interrupt {

// Thrown by the hook when the caller asked to stop; the interpreter's error is already set. It is not a
// std::exception, so no handler of the core catches it on the way out.
struct Interrupted {};

using Hook = void (*)();

void set_hook(Hook hook);

// Calls the hook (which may throw Interrupted) unless no hook is installed or the current thread is
// inside a parallel region of the pool.
void poll();

// A wait for a lock that another thread may hold across an interrupt check: there the holder runs
// Python code (a signal handler), which may let this thread in; were this thread to wait holding the
// interpreter lock, the holder could never go on. The binding layer's wait hook runs `wait` with the
// interpreter lock released; without a hook `wait` runs as it is.
using WaitHook = void (*)(void (*wait)(void*), void* context);

void set_wait_hook(WaitHook hook);

// Runs `wait(context)` through the wait hook.
void blocking_wait(void (*wait)(void*), void* context);

}  // namespace tavrel::interrupt
