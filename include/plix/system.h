#ifndef PLIX_SYSTEM_H
#define PLIX_SYSTEM_H
/* Platform types shared by every public header: the 64-bit size and offset
 * type, the socket type and the export marker of public functions. */

#include <stdint.h>
#include <stddef.h>

/* Signed 64-bit byte count and file offset, used for every size. */
typedef int64_t plix_off_t;

/* A socket descriptor; PLIX_SOCKET_BAD marks "no socket". */
typedef int plix_socket_t;
#define PLIX_SOCKET_BAD (-1)

#if defined(PLIX_BUILDING_LIBRARY) && defined(__GNUC__)
#define PLIX_EXTERN __attribute__((visibility("default")))
#else
#define PLIX_EXTERN
#endif

#endif /* PLIX_SYSTEM_H */
