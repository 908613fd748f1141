#ifndef PLIX_LIB_PROTOCOLS_FILE_H
#define PLIX_LIB_PROTOCOLS_FILE_H
// The FILE protocol: serves file: URLs by reading a local file as if it
// were a download, or by writing the upload stream into a local file. No
// socket is ever opened; the whole transfer runs inside the do operation.
// The connection set-up reaches it through Plix_handler_file. The handler
// owns the per-request FileRequest hung on the handle's protocol slot
// (data->proto), released when another connection takes the slot over.

#include "core/handler.h"

// The per-request state of a FILE transfer.
struct FileRequest {
  char* path;      // the decoded URL path: the local file name
  char* freepath;  // the same buffer, kept for releasing it
  int fd;          // the file opened for reading, -1 when none
};

extern const Plix_handler Plix_handler_file;

#endif  // PLIX_LIB_PROTOCOLS_FILE_H
