#ifndef PLIX_MULTI_H
#define PLIX_MULTI_H
/* The multi interface: many transfers driven from the application's own
 * event loop. Handles added to a PLIXM share its connection and DNS
 * caches; the application learns which sockets to watch and when to call
 * back, either from plix_multi_fdset and plix_multi_timeout or from the
 * socket and timer callbacks. No call of this interface blocks. */

#include <sys/select.h>

#include "plix.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct plix_multi PLIXM;

typedef enum {
#define PLIX_MULTI_RESULT_ENUM_(name, code, text) PLIXM_##name = code,
  PLIX_MULTI_RESULT_LIST(PLIX_MULTI_RESULT_ENUM_)
#undef PLIX_MULTI_RESULT_ENUM_
  PLIXM_LAST_,
  PLIXM_INT_MIN_ = -0x7fffffff - 1,
  PLIXM_INT_MAX_ = 0x7fffffff
} PLIXMcode;

/* Socket actions given to the socket callback. */
#define PLIX_POLL_NONE 0
#define PLIX_POLL_IN 1
#define PLIX_POLL_OUT 2
#define PLIX_POLL_INOUT 3
#define PLIX_POLL_REMOVE 4

/* Event bits given to plix_multi_socket_action. */
#define PLIX_CSELECT_IN 1
#define PLIX_CSELECT_OUT 2

/* The "socket" argument that asks for timeouts only. */
#define PLIX_SOCKET_TIMEOUT PLIX_SOCKET_BAD

typedef enum {
  PLIXMSG_NONE = 0,
  PLIXMSG_DONE = 1, /* a transfer has ended; data.result holds its result */
  PLIXMSG_LAST_
} PLIXMSG;

struct plix_msg {
  PLIXMSG msg;
  PLIX *easy_handle;
  union {
    void *whatever;
    PLIXcode result;
  } data;
};

typedef int (*plix_socket_callback)(PLIX *easy, plix_socket_t socket,
                                    int action, void *userdata,
                                    void *socket_pointer);
typedef int (*plix_multi_timer_callback)(PLIXM *multi, long timeout_ms,
                                         void *userdata);

typedef enum {
  PLIXMULTI_PIPELINING = 3,
  PLIXMULTI_CACHE_LIMIT = 6,
  PLIXMULTI_SOCKET_DATA = 10002,
  PLIXMULTI_TIMER_DATA = 10005,
  PLIXMULTI_SOCKET_CALLBACK = 20001,
  PLIXMULTI_TIMER_CALLBACK = 20004,
  PLIXMULTI_LASTENTRY_,
  PLIXMULTI_INT_MIN_ = -0x7fffffff - 1,
  PLIXMULTI_INT_MAX_ = 0x7fffffff
} PLIXMoption;

PLIX_EXTERN PLIXM *plix_multi_init(void);
PLIX_EXTERN PLIXMcode plix_multi_add_handle(PLIXM *multi, PLIX *easy);
PLIX_EXTERN PLIXMcode plix_multi_remove_handle(PLIXM *multi, PLIX *easy);
PLIX_EXTERN PLIXMcode plix_multi_perform(PLIXM *multi, int *running);
PLIX_EXTERN PLIXMcode plix_multi_fdset(PLIXM *multi, fd_set *read_set,
                                       fd_set *write_set, fd_set *except_set,
                                       int *max_fd);
PLIX_EXTERN PLIXMcode plix_multi_timeout(PLIXM *multi, long *timeout_ms);
PLIX_EXTERN PLIXMcode plix_multi_socket_action(PLIXM *multi,
                                               plix_socket_t socket,
                                               int events, int *running);
PLIX_EXTERN PLIXMcode plix_multi_socket(PLIXM *multi, plix_socket_t socket,
                                        int *running);
PLIX_EXTERN PLIXMcode plix_multi_socket_all(PLIXM *multi, int *running);
PLIX_EXTERN PLIXMcode plix_multi_assign(PLIXM *multi, plix_socket_t socket,
                                        void *socket_pointer);
PLIX_EXTERN struct plix_msg *plix_multi_info_read(PLIXM *multi, int *left);
PLIX_EXTERN PLIXMcode plix_multi_setopt(PLIXM *multi, PLIXMoption option,
                                        ...);
PLIX_EXTERN PLIXMcode plix_multi_cleanup(PLIXM *multi);

/* Constant text of a multi result code. */
PLIX_EXTERN const char *plix_multi_strerror(PLIXMcode code);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PLIX_MULTI_H */
