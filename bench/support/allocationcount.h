#ifndef ALLOCATIONCOUNT_H
#define ALLOCATIONCOUNT_H

// C++ heap allocations the whole program has made so far. A benchmark that links this
// gets a global operator new that counts, so a hot path can show it allocates nothing.
long long allocationCount();

#endif // ALLOCATIONCOUNT_H
