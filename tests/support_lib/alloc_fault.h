#ifndef PLIX_TESTS_ALLOC_FAULT_H
#define PLIX_TESTS_ALLOC_FAULT_H
// Counting memory functions for tests: they count the library's allocations,
// track the blocks still live and can make the N-th allocation fail.
//
// install() must run before the library is first initialised in the test
// process (it calls plix_global_init_mem). walk() runs a scenario once per
// allocation it makes, failing a different allocation each time, and checks
// that every failing run reports failure and leaves no block behind.

#include <functional>

namespace plixtest {

// Installs the counting functions; returns false if the library was
// initialised before (the functions could not be installed).
bool install_counting_allocator();

// Fails the n-th allocation from now on (1 = the next one); 0 disables.
void fail_allocation(long n);

// Allocations made since the last fail_allocation() or reset_counts().
long allocations();

// Blocks allocated through the functions and not freed yet.
long live_blocks();

// Whether an injected failure has happened since the last fail_allocation().
bool failure_injected();

void reset_counts();

// One run of a scenario: returns true when it succeeded, false when it
// reported failure. It must release whatever it made in both cases.
using Scenario = std::function<bool()>;

// Runs the scenario failing allocation 1, 2, ... until a run makes no
// injected failure; returns the number of allocations of the clean run.
// Reports a test failure for a run that succeeded although an allocation
// failed, and for every run that leaked.
long walk_allocation_failures(const Scenario& scenario);

}  // namespace plixtest

#endif  // PLIX_TESTS_ALLOC_FAULT_H
