#include "common/interrupt.hpp"

#include <atomic>

#include "common/pool.hpp"

namespace tavrel::interrupt {

namespace {
std::atomic<Hook> g_hook{nullptr};
}  // namespace

void set_hook(Hook hook) { g_hook.store(hook); }

void poll() {
    if (pool::in_parallel_region()) return;
    if (const Hook h = g_hook.load()) h();
}

}  // namespace tavrel::interrupt
