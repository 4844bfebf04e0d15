/*
 * Keeps both hooks in atomics so the binding layer can install them on one thread while any thread
 * loads them; each poll or blocking_wait reads the current hook and otherwise does nothing or
 * waits directly.
 */
#include "common/interrupt.hpp"

#include <atomic>

#include "common/pool.hpp"

namespace tavrel::interrupt {

namespace {
std::atomic<Hook> g_hook{nullptr};
std::atomic<WaitHook> g_wait_hook{nullptr};
}  // namespace

void set_hook(Hook hook) { g_hook.store(hook); }

void set_wait_hook(WaitHook hook) { g_wait_hook.store(hook); }

void blocking_wait(void (*wait)(void*), void* context) {
    if (const WaitHook h = g_wait_hook.load()) h(wait, context);
    else wait(context);
}

void poll() {
    if (pool::in_parallel_region()) return;
    if (const Hook h = g_hook.load()) h();
}

}  // namespace tavrel::interrupt
