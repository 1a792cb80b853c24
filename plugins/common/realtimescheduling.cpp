/*
 * Asks the pthread library for SCHED_FIFO at Priority for the calling thread; a nonzero result
 * counts as refused.
 */
#include "realtimescheduling.h"

#include <pthread.h>
#include <sched.h>

bool RealtimeScheduling::requestForThisThread()
{
    sched_param param{};
    param.sched_priority = Priority;
    return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0;
}
