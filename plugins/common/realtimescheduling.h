#ifndef REALTIMESCHEDULING_H
#define REALTIMESCHEDULING_H

// Real-time scheduling for a driver's sample thread. Such a thread waits on its device
// nearly all the time, but must answer or read within a millisecond or so, and an
// ordinary thread on a busy machine is sometimes woken later than that. Only a process
// allowed to (root, or a real-time limit granted to the user) gets it; any other keeps
// the ordinary scheduler and works as before.
class RealtimeScheduling
{
public:
    // Low among real-time priorities: above every ordinary thread, below audio servers.
    static constexpr int Priority = 10;

    // Asks for SCHED_FIFO at `Priority` for the calling thread; true when granted.
    static bool requestForThisThread();
};

#endif // REALTIMESCHEDULING_H
