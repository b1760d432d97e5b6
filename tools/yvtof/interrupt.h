// Ctrl-C and termination of the yvtof tool: SIGINT and SIGTERM are blocked in every thread and
// taken by one watcher thread, so a command ends in order instead of dying mid-write. The
// watcher records the signal and, while a blocking library call runs, closes the camera that
// call works on (the library documents a close from another thread as the way to end it).
//
// Process-wide state: the signal seen and the camera to close, both behind the watcher's lock
// or atomic. start() is called once, before the library starts any thread.
#pragma once

#include <yvtof.h>

namespace yvtool {

// Blocks SIGINT and SIGTERM and starts the watcher. Threads made afterwards inherit the mask.
void interrupt_start();
// Unblocks them again in this thread (a child process before exec).
void interrupt_unblock();
// Whether the command in progress ends in order on a signal (it looks at interrupt_signal()
// and cleans up). Until a command says so, a signal ends the process at once with 128 + the
// signal, as the default action would, but with the conventional exit code.
void interrupt_set_ordered(bool ordered);
// The signal that arrived (SIGINT or SIGTERM), 0 while none did.
int interrupt_signal();
// 128 + the signal: the exit code of an interrupted command (130 or 143).
int interrupt_exit_code();

// While it lives, a signal closes dev (from the watcher thread), which ends the library call
// that blocks on it. One at a time.
class CloseOnInterrupt {
  public:
    explicit CloseOnInterrupt(yvtof_dev_t *dev);
    ~CloseOnInterrupt();
    CloseOnInterrupt(const CloseOnInterrupt &) = delete;
    CloseOnInterrupt &operator=(const CloseOnInterrupt &) = delete;
};

}  // namespace yvtool
