#ifndef QWAIT_H
#define QWAIT_H

#include <chrono>

// Runs a nested event loop in the calling thread for `duration`, so that thread keeps
// delivering its queued events while a command waits for its answer.
void qwait(std::chrono::milliseconds duration);

#endif // QWAIT_H
