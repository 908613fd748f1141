#ifndef PLIX_LIB_GETINFO_H
#define PLIX_LIB_GETINFO_H
// Transfer information: what plix_easy_getinfo reports about the last
// transfer of a handle.

#include "plix/plix.h"

struct EasyHandle;

// Stores the value of one information id through out (a char **, long *,
// double * or struct plix_slist ** as the id's type says).
PLIXcode Plix_getinfo(EasyHandle* data, int info, void* out);

// Resets the per-transfer information when a transfer starts.
void Plix_initinfo(EasyHandle* data);

#endif  // PLIX_LIB_GETINFO_H
