#ifndef PLIX_LIB_CORE_PIPELINE_H
#define PLIX_LIB_CORE_PIPELINE_H
// The pipes of a connection: queues of the handles that share it under
// the multi interface (one handle at a time unless pipelining is on).

#include <cstddef>

#include "plix/plix.h"

struct Connection;
struct EasyHandle;
struct LinkedList;

// The handle belongs to a multi handle with pipelining switched on.
bool Plix_isPipeliningEnabled(const EasyHandle* data);
// Pipelining is possible for the handle's request: enabled, a GET or HEAD,
// and not restricted to HTTP/1.0.
bool Plix_handle_can_pipeline(const EasyHandle* data);
// Appends the handle to the pipe; PLIXE_NO_MEMORY on failure.
PLIXcode Plix_addHandleToPipeline(EasyHandle* data, LinkedList* pipe);
// Removes the handle from the pipe: 1 when it was there.
int Plix_removeHandleFromPipeline(EasyHandle* data, LinkedList* pipe);
// Removes the handle from all three pipes of the connection, giving up the
// reading or writing side when it held it as the pipe's head.
void Plix_getoff_all_pipelines(EasyHandle* data, Connection* conn);
// The handle at the head of the pipe, or null.
EasyHandle* Plix_pipe_head(const LinkedList* pipe);
// Handles in the send and receive pipes together.
std::size_t Plix_pipe_length(const Connection* conn);

#endif  // PLIX_LIB_CORE_PIPELINE_H
