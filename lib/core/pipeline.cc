// The pipes of a connection.

#include "core/pipeline.h"

#include "core/connection.h"
#include "core/llist.h"
#include "easy_handle.h"
#include "multi_handle.h"

bool Plix_isPipeliningEnabled(const EasyHandle* data) {
  // A handle that belongs to no multi handle gives false.
  return data->multi && Plix_multi_canPipeline(data->multi);
}

bool Plix_handle_can_pipeline(const EasyHandle* data) {
  return Plix_isPipeliningEnabled(data) &&
         (data->set.httpreq == REQUEST_GET || data->set.httpreq == REQUEST_HEAD) &&
         data->set.httpversion != PLIX_HTTP_VERSION_1_0;
}

// A handle joins a pipe once per request: the list record it leaves with
// is kept in the handle for the next time.
PLIXcode Plix_addHandleToPipeline(EasyHandle* data, LinkedList* pipe) {
  // This path allocates nothing and cannot fail. The field is cleared because the record now
  // belongs to the pipe and must not be linked a second time.
  if (LinkedListElement* node = data->spare_pipe_node) {
    data->spare_pipe_node = nullptr;
    Plix_llist_link_next(pipe, pipe->tail, node, data);
    return PLIXE_OK;
  }
  return Plix_llist_insert_next(pipe, pipe->tail, data) ? PLIXE_OK : PLIXE_NO_MEMORY;
}

int Plix_removeHandleFromPipeline(EasyHandle* data, LinkedList* pipe) {
  for (LinkedListElement* e = pipe->head; e; e = e->next) {
    if (e->ptr == data) {
      // One spare is kept at most: a handle leaving two pipes in a row stores the first record and
      // frees the second.
      if (data->spare_pipe_node) {
        Plix_llist_remove(pipe, e, nullptr);
      } else {
        Plix_llist_detach(pipe, e, nullptr);
        data->spare_pipe_node = e;
      }
      return 1;
    }
  }
  return 0;
}

void Plix_getoff_all_pipelines(EasyHandle* data, Connection* conn) {
  // Both heads are noted before any removal, because afterwards the next handle is the head. With
  // A and B in recv_pipe, removing A clears read_pipe_busy, while removing B leaves it as A's.
  const bool recv_head = Plix_pipe_head(&conn->recv_pipe) == data;
  const bool send_head = Plix_pipe_head(&conn->send_pipe) == data;
  if (Plix_removeHandleFromPipeline(data, &conn->recv_pipe) && recv_head)
    conn->read_pipe_busy = false;
  if (Plix_removeHandleFromPipeline(data, &conn->send_pipe) && send_head)
    conn->write_pipe_busy = false;
  Plix_removeHandleFromPipeline(data, &conn->pend_pipe);
}

EasyHandle* Plix_pipe_head(const LinkedList* pipe) {
  return pipe->head ? static_cast<EasyHandle*>(pipe->head->ptr) : nullptr;
}

std::size_t Plix_pipe_length(const Connection* conn) {
  // Handles in pend_pipe are not counted, and one in both other pipes counts twice: 2 sending, 3
  // receiving and 1 pending give 5.
  return conn->send_pipe.size + conn->recv_pipe.size;
}
