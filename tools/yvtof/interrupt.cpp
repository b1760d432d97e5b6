// The signal watcher of the yvtof tool. See interrupt.h.
#include "interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

namespace yvtool {
namespace {

std::atomic<int> g_signal{0};
std::atomic<bool> g_ordered{false};
std::mutex g_close_mutex;
yvtof_dev_t *g_close_dev = nullptr;  // under g_close_mutex

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void watch() {
    const sigset_t set = stop_signals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        // The first signal decides the exit code; a second one only repeats the close.
        int none = 0;
        g_signal.compare_exchange_strong(none, sig);
        if (!g_ordered.load()) {
            std::fflush(stdout);
            ::_exit(128 + g_signal.load());
        }
        std::lock_guard<std::mutex> lock(g_close_mutex);
        if (g_close_dev != nullptr && g_close_dev->h_dev != nullptr) yvtof_dev_close(g_close_dev);
    }
}

}  // namespace

void interrupt_start() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The watcher lives as long as the process; it holds nothing that needs an orderly end.
    std::thread(watch).detach();
}

void interrupt_set_ordered(bool ordered) {
    g_ordered.store(ordered);
}

void interrupt_unblock() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int interrupt_signal() {
    return g_signal.load();
}

int interrupt_exit_code() {
    const int sig = g_signal.load();
    return sig ? 128 + sig : 0;
}

CloseOnInterrupt::CloseOnInterrupt(yvtof_dev_t *dev) {
    std::lock_guard<std::mutex> lock(g_close_mutex);
    g_close_dev = dev;
    // A signal that came before the call began ends it at once.
    if (g_signal.load() != 0 && dev->h_dev != nullptr) yvtof_dev_close(dev);
}

CloseOnInterrupt::~CloseOnInterrupt() {
    std::lock_guard<std::mutex> lock(g_close_mutex);
    g_close_dev = nullptr;
}

}  // namespace yvtool
