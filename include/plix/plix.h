#ifndef PLIX_PLIX_H
#define PLIX_PLIX_H
/* The plix transfer library: easy, option, information and share
 * interfaces, string lists and text helpers.
 *
 * Conventions of this interface:
 *  1. Handles (PLIX, PLIXSH, PLIXM in multi.h) are opaque pointers. Each is
 *     created by its init call and released by its cleanup call; a handle is
 *     used by one thread at a time (see 7 for several threads).
 *  2. Text options are copied by the library; lists (struct plix_slist),
 *     streams, buffers and user pointers stay the application's and must
 *     outlive their use by the handle.
 *  3. Texts returned by plix_escape, plix_unescape, plix_getenv,
 *     plix_maprintf and their relatives are the caller's and are released
 *     with plix_free. Texts returned by plix_easy_getinfo belong to the
 *     handle. String lists returned by plix_easy_getinfo are the caller's
 *     and are released with plix_slist_free_all.
 *  4. A null handle is answered with PLIXE_BAD_ARGUMENT (or a null result);
 *     out-parameters are left untouched when a call fails.
 *  5. No call blocks except plix_easy_perform, plix_easy_pause (which may
 *     deliver held data to the application's write callbacks) and the
 *     application's own callbacks.
 *  6. Every allocation goes through the five memory functions given to
 *     plix_global_init_mem (the C library's by default).
 *  7. Threads: separate easy handles may run in separate threads at once.
 *     plix_global_init runs before the threads start and
 *     plix_global_cleanup after they end. Every such handle sets
 *     PLIXOPT_NO_SIGNALS: without it the name-lookup time limit is kept
 *     with SIGALRM and a sigsetjmp jump point; signal actions, the alarm
 *     and the jump point are the whole process's. With it, a library built
 *     with the asynchronous resolver (PLIX_VERSION_ASYNCHDNS) still keeps
 *     the lookup time limits, to the millisecond; a synchronous one does
 *     not cut lookups short. The library never raises SIGPIPE and installs
 *     no handler for it: every send on a stream socket, plain or under TLS,
 *     passes MSG_NOSIGNAL. Callbacks of the application that write to pipes
 *     or sockets of their own handle SIGPIPE themselves (the plix program
 *     ignores it). A share handle used by several threads needs its lock
 *     callbacks; plix_version and plix_version_info fill static buffers.
 */

#include <stdio.h>
#include <time.h>
#include <sys/socket.h>

#include "plixver.h"
#include "system.h"
#include "lists.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- handles and result codes ---------------------------------------- */

typedef struct plix_easy PLIX;
typedef struct plix_share PLIXSH;

typedef enum {
#define PLIX_RESULT_ENUM_(name, code, text) PLIXE_##name = code,
  PLIX_RESULT_LIST(PLIX_RESULT_ENUM_)
#undef PLIX_RESULT_ENUM_
  PLIX_LAST_RESULT_, /* one above the highest code; never returned */
  /* Make the type hold any int, so that any number passed in is valid. */
  PLIXE_INT_MIN_ = -0x7fffffff - 1,
  PLIXE_INT_MAX_ = 0x7fffffff
} PLIXcode;

typedef enum {
#define PLIX_SHARE_RESULT_ENUM_(name, code, text) PLIXSH_##name = code,
  PLIX_SHARE_RESULT_LIST(PLIX_SHARE_RESULT_ENUM_)
#undef PLIX_SHARE_RESULT_ENUM_
  PLIXSH_LAST_,
  PLIXSH_INT_MIN_ = -0x7fffffff - 1,
  PLIXSH_INT_MAX_ = 0x7fffffff
} PLIXSHcode;

/* ---- memory functions ------------------------------------------------- */

typedef void *(*plix_malloc_callback)(size_t size);
typedef void (*plix_free_callback)(void *ptr);
typedef void *(*plix_realloc_callback)(void *ptr, size_t size);
typedef char *(*plix_strdup_callback)(const char *str);
typedef void *(*plix_calloc_callback)(size_t nmemb, size_t size);

/* ---- callbacks -------------------------------------------------------- */

/* Receives body or header data; returns the number of bytes taken. Any
 * other count fails the transfer, except PLIX_WRITEFUNC_PAUSE, which pauses
 * receiving (the library keeps the data until plix_easy_pause resumes). */
typedef size_t (*plix_write_callback)(char *data, size_t size, size_t count,
                                      void *userdata);
#define PLIX_WRITEFUNC_PAUSE 0x10000001

/* Fills an upload buffer; returns the bytes given, 0 at the end,
 * PLIX_READFUNC_ABORT to abort or PLIX_READFUNC_PAUSE to pause sending. */
typedef size_t (*plix_read_callback)(char *buffer, size_t size, size_t count,
                                     void *userdata);
#define PLIX_READFUNC_ABORT 0x10000000
#define PLIX_READFUNC_PAUSE 0x10000001

/* Moves the upload source to an offset (origin as for fseek). */
typedef int (*plix_seek_callback)(void *userdata, plix_off_t offset,
                                  int origin);
#define PLIX_SEEKFUNC_OK 0
#define PLIX_SEEKFUNC_FAIL 1
#define PLIX_SEEKFUNC_CANTSEEK 2

/* Called with the transfer's totals; a non-zero return aborts. */
typedef int (*plix_progress_callback)(void *userdata, double download_total,
                                      double download_now, double upload_total,
                                      double upload_now);

/* Kinds of text given to the debug callback. */
typedef enum {
  PLIXDEBUG_TEXT = 0,
  PLIXDEBUG_HEADER_IN = 1,
  PLIXDEBUG_HEADER_OUT = 2,
  PLIXDEBUG_DATA_IN = 3,
  PLIXDEBUG_DATA_OUT = 4,
  PLIXDEBUG_SSL_DATA_IN = 5,
  PLIXDEBUG_SSL_DATA_OUT = 6,
  PLIXDEBUG_END_
} plix_debugkind;

typedef int (*plix_debug_callback)(PLIX *handle, plix_debugkind kind,
                                   char *data, size_t size, void *userdata);

/* Control callback: asked to restart the upload source (command
 * PLIXIOCMD_RESTARTREAD); returns one of the PLIXIOE_ values. */
typedef int (*plix_ioctl_callback)(PLIX *handle, int command, void *userdata);
#define PLIXIOCMD_NOP 0
#define PLIXIOCMD_RESTARTREAD 1
#define PLIXIOE_OK 0
#define PLIXIOE_UNKNOWNCMD 1
#define PLIXIOE_FAILRESTART 2

/* Purpose of a socket given to the socket callbacks. */
typedef enum {
  PLIXSOCKTYPE_IPCXN = 0, /* the main (control) connection */
  PLIXSOCKTYPE_LAST_
} plix_sockpurpose;

/* Called on each new socket before it connects; non-zero aborts it. */
typedef int (*plix_sockopt_callback)(void *userdata, plix_socket_t socket,
                                     plix_sockpurpose purpose);

/* The address a socket-open callback is asked to create a socket for. */
struct plix_sockaddr {
  int family;
  int socktype;
  int protocol;
  unsigned int addrlen;
  struct sockaddr addr; /* the first addrlen bytes are valid */
};

/* Creates a socket for the address; PLIX_SOCKET_BAD fails the attempt. */
typedef plix_socket_t (*plix_opensocket_callback)(
    void *userdata, plix_sockpurpose purpose, struct plix_sockaddr *address);

/* Called with the TLS library's context (an SSL_CTX) before it is used. */
typedef PLIXcode (*plix_tls_ctx_callback)(PLIX *handle, void *tls_context,
                                          void *userdata);

/* Character-set conversion hooks; stored, never called by this library. */
typedef PLIXcode (*plix_conv_callback)(char *buffer, size_t length);

/* ---- options ---------------------------------------------------------- */

#define PLIXOPTTYPE_LONG 0
#define PLIXOPTTYPE_OBJECTPOINT 10000
#define PLIXOPTTYPE_FUNCTIONPOINT 20000
#define PLIXOPTTYPE_OFF_T 30000

typedef enum {
#define PLIX_OPTION_ENUM_(name, id) PLIXOPT_##name = id,
  PLIX_OPTION_LIST(PLIX_OPTION_ENUM_)
#undef PLIX_OPTION_ENUM_
  PLIXOPT_LASTENTRY_,
  PLIXOPT_INT_MIN_ = -0x7fffffff - 1,
  PLIXOPT_INT_MAX_ = 0x7fffffff
} PLIXoption;

/* Values of the options that take a choice. */
#define PLIX_NETRC_IGNORED 0
#define PLIX_NETRC_OPTIONAL 1
#define PLIX_NETRC_REQUIRED 2

#define PLIXPROXY_HTTP 0
#define PLIXPROXY_HTTP_1_0 1
#define PLIXPROXY_SOCKS4 4
#define PLIXPROXY_SOCKS5 5
#define PLIXPROXY_SOCKS4A 6
#define PLIXPROXY_SOCKS5_HOSTNAME 7

#define PLIXAUTH_NONE 0L
#define PLIXAUTH_BASIC 1L
#define PLIXAUTH_DIGEST 2L
#define PLIXAUTH_GSSNEGOTIATE 4L
#define PLIXAUTH_NTLM 8L
#define PLIXAUTH_DIGEST_IE 0x10L
#define PLIXAUTH_ANY (~PLIXAUTH_DIGEST_IE)
#define PLIXAUTH_ANYSAFE (~(PLIXAUTH_BASIC | PLIXAUTH_DIGEST_IE))

#define PLIX_HTTP_VERSION_NONE 0
#define PLIX_HTTP_VERSION_1_0 1
#define PLIX_HTTP_VERSION_1_1 2
/* HTTP/2 over TLS through ALPN, and from the first byte on plain http */
#define PLIX_HTTP_VERSION_2_0 3
/* HTTP/2 over TLS through ALPN, HTTP/1.1 on plain http */
#define PLIX_HTTP_VERSION_2TLS 4
/* HTTP/2 from the first byte, also on plain http */
#define PLIX_HTTP_VERSION_2_PRIOR_KNOWLEDGE 5

#define PLIX_IPRESOLVE_WHATEVER 0
#define PLIX_IPRESOLVE_V4 1
#define PLIX_IPRESOLVE_V6 2

#define PLIX_TIMECOND_NONE 0
#define PLIX_TIMECOND_IFMODSINCE 1
#define PLIX_TIMECOND_IFUNMODSINCE 2
#define PLIX_TIMECOND_LASTMOD 3

#define PLIX_SSLVERSION_DEFAULT 0
#define PLIX_SSLVERSION_TLSv1 1
#define PLIX_SSLVERSION_SSLv2 2
#define PLIX_SSLVERSION_SSLv3 3

#define PLIXUSESSL_NONE 0
#define PLIXUSESSL_TRY 1
#define PLIXUSESSL_CONTROL 2
#define PLIXUSESSL_ALL 3

#define PLIXFTPAUTH_DEFAULT 0
#define PLIXFTPAUTH_SSL 1
#define PLIXFTPAUTH_TLS 2

#define PLIXFTPSSL_CCC_NONE 0
#define PLIXFTPSSL_CCC_PASSIVE 1
#define PLIXFTPSSL_CCC_ACTIVE 2

#define PLIXFTPMETHOD_DEFAULT 0
#define PLIXFTPMETHOD_MULTICWD 1
#define PLIXFTPMETHOD_NOCWD 2
#define PLIXFTPMETHOD_SINGLECWD 3

/* Bits of PLIXOPT_ALLOWED_SCHEMES and PLIXOPT_REDIRECT_SCHEMES. */
#define PLIXPROTO_HTTP 0x1
#define PLIXPROTO_HTTPS 0x2
#define PLIXPROTO_FTP 0x4
#define PLIXPROTO_FTPS 0x8
#define PLIXPROTO_TELNET 0x40
#define PLIXPROTO_DICT 0x200
#define PLIXPROTO_FILE 0x400
#define PLIXPROTO_TFTP 0x800
#define PLIXPROTO_ALL 0xffff

/* Bits of PLIXOPT_POSTREDIR. */
#define PLIX_REDIR_POST_301 1
#define PLIX_REDIR_POST_302 2

/* ---- information ------------------------------------------------------ */

#define PLIXINFO_STRING 0x100000
#define PLIXINFO_LONG 0x200000
#define PLIXINFO_DOUBLE 0x300000
#define PLIXINFO_SLIST 0x400000
#define PLIXINFO_MASK 0x0fffff
#define PLIXINFO_TYPEMASK 0xf00000

typedef enum {
  PLIXINFO_NONE = 0,
#define PLIX_INFO_ENUM_(name, type, n) PLIXINFO_##name = PLIXINFO_##type + n,
  PLIX_INFO_LIST(PLIX_INFO_ENUM_)
#undef PLIX_INFO_ENUM_
  PLIXINFO_LASTONE_ = 36,
  PLIXINFO_INT_MIN_ = -0x7fffffff - 1,
  PLIXINFO_INT_MAX_ = 0x7fffffff
} PLIXINFO;

/* ---- global set-up ---------------------------------------------------- */

#define PLIX_GLOBAL_NOTHING 0
#define PLIX_GLOBAL_SSL 1
#define PLIX_GLOBAL_WIN32 2
#define PLIX_GLOBAL_ALL 3

/* Initialises the library once per process; later calls only count. */
PLIX_EXTERN PLIXcode plix_global_init(long flags);

/* As plix_global_init, and installs the five memory functions, all of
 * which must be given. Returns PLIXE_OK without replacing them when the
 * library is already initialised. */
PLIX_EXTERN PLIXcode plix_global_init_mem(long flags, plix_malloc_callback m,
                                          plix_free_callback f,
                                          plix_realloc_callback r,
                                          plix_strdup_callback s,
                                          plix_calloc_callback c);

/* Undoes one plix_global_init; the last one releases the global state. */
PLIX_EXTERN void plix_global_cleanup(void);

/* ---- easy interface --------------------------------------------------- */

/* Creates a handle with every option at its default; null on failure. */
PLIX_EXTERN PLIX *plix_easy_init(void);

/* Sets one option. The argument's type follows from the option's range:
 * long, object pointer, function pointer or plix_off_t. */
PLIX_EXTERN PLIXcode plix_easy_setopt(PLIX *handle, PLIXoption option, ...);

/* Runs one transfer to its end (blocks). */
PLIX_EXTERN PLIXcode plix_easy_perform(PLIX *handle);

/* Closes the handle with its connections and caches; null is ignored. */
PLIX_EXTERN void plix_easy_cleanup(PLIX *handle);

/* Reads one fact of the last transfer into the pointed-to variable: a
 * char *, long, double or struct plix_slist * as the id's type says. */
PLIX_EXTERN PLIXcode plix_easy_getinfo(PLIX *handle, PLIXINFO info, ...);

/* Returns a new handle with copies of every option; null on failure. */
PLIX_EXTERN PLIX *plix_easy_duphandle(PLIX *handle);

/* Restores every option to its default; caches and connections stay. */
PLIX_EXTERN void plix_easy_reset(PLIX *handle);

#define PLIXPAUSE_RECV 1
#define PLIXPAUSE_RECV_CONT 0
#define PLIXPAUSE_SEND 4
#define PLIXPAUSE_SEND_CONT 0
#define PLIXPAUSE_ALL (PLIXPAUSE_RECV | PLIXPAUSE_SEND)
#define PLIXPAUSE_CONT (PLIXPAUSE_RECV_CONT | PLIXPAUSE_SEND_CONT)

/* Pauses or resumes receiving and sending. Resuming receiving delivers
 * data held back while paused. */
PLIX_EXTERN PLIXcode plix_easy_pause(PLIX *handle, int bitmask);

/* Raw receive and send on the connection of a PLIXOPT_JUST_CONNECT
 * transfer. The count is set to the bytes moved. */
PLIX_EXTERN PLIXcode plix_easy_recv(PLIX *handle, void *buffer, size_t length,
                                    size_t *count);
PLIX_EXTERN PLIXcode plix_easy_send(PLIX *handle, const void *buffer,
                                    size_t length, size_t *count);

/* Constant texts of the three kinds of result code. */
PLIX_EXTERN const char *plix_easy_strerror(PLIXcode code);
PLIX_EXTERN const char *plix_share_strerror(PLIXSHcode code);

/* ---- share interface -------------------------------------------------- */

typedef enum {
  PLIX_LOCK_DATA_NONE = 0,
  PLIX_LOCK_DATA_SHARE = 1,
  PLIX_LOCK_DATA_COOKIE = 2,
  PLIX_LOCK_DATA_DNS = 3,
  PLIX_LOCK_DATA_SSL_SESSION = 4,
  PLIX_LOCK_DATA_CONNECT = 5,
  PLIX_LOCK_DATA_LAST_
} plix_lock_data;

typedef enum {
  PLIX_LOCK_ACCESS_NONE = 0,
  PLIX_LOCK_ACCESS_SHARED = 1,
  PLIX_LOCK_ACCESS_SINGLE = 2,
  PLIX_LOCK_ACCESS_LAST_
} plix_lock_access;

typedef void (*plix_lock_function)(PLIX *handle, plix_lock_data data,
                                   plix_lock_access access, void *userdata);
typedef void (*plix_unlock_function)(PLIX *handle, plix_lock_data data,
                                     void *userdata);

typedef enum {
  PLIXSHOPT_NONE = 0,
  PLIXSHOPT_SHARE = 1,      /* long: start sharing a data kind */
  PLIXSHOPT_UNSHARE = 2,    /* long: stop sharing a data kind */
  PLIXSHOPT_LOCKFUNC = 3,   /* plix_lock_function */
  PLIXSHOPT_UNLOCKFUNC = 4, /* plix_unlock_function */
  PLIXSHOPT_USERDATA = 5,   /* void *, given to both functions */
  PLIXSHOPT_LAST_,
  PLIXSHOPT_INT_MIN_ = -0x7fffffff - 1,
  PLIXSHOPT_INT_MAX_ = 0x7fffffff
} PLIXSHoption;

PLIX_EXTERN PLIXSH *plix_share_init(void);
PLIX_EXTERN PLIXSHcode plix_share_setopt(PLIXSH *share, PLIXSHoption option,
                                         ...);
PLIX_EXTERN PLIXSHcode plix_share_cleanup(PLIXSH *share);

/* ---- version ---------------------------------------------------------- */

#define PLIXVERSION_NOW 3

#define PLIX_VERSION_IPV6 0x1
#define PLIX_VERSION_KERBEROS4 0x2
#define PLIX_VERSION_SSL 0x4
#define PLIX_VERSION_LIBZ 0x8
#define PLIX_VERSION_NTLM 0x10
#define PLIX_VERSION_GSSNEGOTIATE 0x20
#define PLIX_VERSION_DEBUG 0x40
#define PLIX_VERSION_ASYNCHDNS 0x80
#define PLIX_VERSION_SPNEGO 0x100
#define PLIX_VERSION_LARGEFILE 0x200
#define PLIX_VERSION_IDN 0x400
#define PLIX_VERSION_SSPI 0x800
#define PLIX_VERSION_CONV 0x1000
#define PLIX_VERSION_TRACKMEMORY 0x2000
#define PLIX_VERSION_BROTLI 0x4000
#define PLIX_VERSION_ZSTD 0x8000
#define PLIX_VERSION_HTTP2 0x10000

typedef struct {
  int age;
  const char *version;
  unsigned int version_num;
  const char *host;
  int features;
  const char *ssl_version;
  long ssl_version_num;
  const char *libz_version;
  const char *const *protocols;
  const char *ares;
  int ares_num;
  const char *libidn;
  int iconv_ver_num;
} plix_version_info_data;

/* The library's version text, with the TLS library's after a space. */
PLIX_EXTERN char *plix_version(void);

/* The version record; the age argument is not examined. */
PLIX_EXTERN plix_version_info_data *plix_version_info(int age);

/* ---- string lists ----------------------------------------------------- */

struct plix_slist {
  char *data;
  struct plix_slist *next;
};

/* Appends a copy of the text; returns the list, or null (the list passed in
 * is then unchanged and still the caller's). */
PLIX_EXTERN struct plix_slist *plix_slist_append(struct plix_slist *list,
                                                 const char *text);
PLIX_EXTERN void plix_slist_free_all(struct plix_slist *list);

/* The certificate-chain report of the last TLS handshake
 * (PLIXINFO_CERT_CHAIN with PLIXOPT_COLLECT_CERT_CHAIN set): one list of
 * "label:value" texts per certificate, the server's own first. It belongs
 * to the handle and lives until the next handshake or the handle's end. */
struct plix_certinfo {
  int num_of_certs;
  struct plix_slist **certinfo;
};

/* ---- forms ------------------------------------------------------------ */

/* One part of a multipart form, built by plix_formadd and freed with
 * plix_formfree. The list is the application's and must outlive every
 * transfer that posts it (PLIXOPT_HTTPPOST). */
struct plix_httppost {
  struct plix_httppost *next;        /* next part of the main list */
  char *name;                        /* field name */
  long namelength;                   /* its length; 0: up to the NUL */
  char *contents;                    /* value, file name or stream pointer */
  long contentslength;               /* its length; 0: up to the NUL */
  char *buffer;                      /* memory sent as a file */
  long bufferlength;                 /* its length */
  char *contenttype;                 /* content type, or null */
  struct plix_slist *contentheader;  /* extra header lines (not owned) */
  struct plix_httppost *more;        /* further files under the same name */
  long flags;                        /* PLIXPART_* bits */
  char *showfilename;                /* file name announced instead */
  void *userp;                       /* read-callback argument (stream) */
};

#define PLIXPART_FILE 0x01         /* contents name a file to upload */
#define PLIXPART_READ_FILE 0x02    /* contents name a file holding the value */
#define PLIXPART_NAME_PTR 0x04     /* the name is the application's memory */
#define PLIXPART_CONTENTS_PTR 0x08 /* the contents are the application's */
#define PLIXPART_BUFFER 0x10       /* the value is a buffer sent as a file */
#define PLIXPART_BUFFER_PTR 0x20   /* the buffer is the application's */
#define PLIXPART_STREAM 0x40       /* the value comes from the read callback */

/* Option identifiers of plix_formadd, each followed by its value. */
typedef enum {
  PLIXFORM_NAME = 1,             /* name text, copied */
  PLIXFORM_NAME_PTR = 2,         /* name text, not copied */
  PLIXFORM_NAME_LENGTH = 3,      /* long: length of the name */
  PLIXFORM_CONTENTS = 4,         /* value text, copied */
  PLIXFORM_CONTENTS_PTR = 5,     /* value, not copied */
  PLIXFORM_CONTENTS_LENGTH = 6,  /* long: length of the value */
  PLIXFORM_FILE_CONTENT = 7,     /* file whose data is the value */
  PLIXFORM_ARRAY = 8,            /* struct plix_forms array, PLIXFORM_END last */
  PLIXFORM_FILE = 10,            /* file to upload; repeated adds a file */
  PLIXFORM_BUFFER = 11,          /* file name announced for a buffer */
  PLIXFORM_BUFFER_PTR = 12,      /* the buffer */
  PLIXFORM_BUFFER_LENGTH = 13,   /* long: its length */
  PLIXFORM_CONTENT_TYPE = 14,    /* content type (of the latest file) */
  PLIXFORM_CONTENT_HEADER = 15,  /* struct plix_slist of extra header lines */
  PLIXFORM_FILENAME = 16,        /* file name to announce, copied */
  PLIXFORM_END = 17,             /* ends the option list */
  PLIXFORM_STREAM = 19           /* read-callback argument for the value */
} PLIXformoption;

/* One identifier/value pair of a PLIXFORM_ARRAY; lengths are passed as
 * the value cast to a pointer. */
struct plix_forms {
  PLIXformoption option;
  const char *value;
};

/* Results of plix_formadd. */
typedef enum {
  PLIX_FORMADD_OK = 0,           /* the part was added */
  PLIX_FORMADD_MEMORY = 1,       /* out of memory */
  PLIX_FORMADD_TWICE = 2,        /* an option given twice for one part */
  PLIX_FORMADD_NULL_VALUE = 3,   /* a required pointer was null */
  PLIX_FORMADD_UNKNOWN = 4,      /* unknown option identifier */
  PLIX_FORMADD_INCOMPLETE = 5,   /* missing or conflicting options */
  PLIX_FORMADD_NESTED_ARRAY = 6  /* PLIXFORM_ARRAY inside an array */
} PLIXFORMcode;

/* Receives one piece of a serialised form; returns the count it took. */
typedef size_t (*plix_formget_callback)(void *arg, const char *buf,
                                        size_t len);

/* Appends one part, built from identifier/value pairs ended by
 * PLIXFORM_END, to the list at *first / *last. */
PLIX_EXTERN PLIXFORMcode plix_formadd(struct plix_httppost **first,
                                      struct plix_httppost **last, ...);

/* Serialises the form through append; 0, -1 when append refuses data or a
 * file cannot be read, or a result code when the body cannot be built. */
PLIX_EXTERN int plix_formget(struct plix_httppost *form, void *arg,
                             plix_formget_callback append);

/* Frees a form list with every part's extra files; null is ignored. */
PLIX_EXTERN void plix_formfree(struct plix_httppost *form);

/* ---- text helpers ----------------------------------------------------- */

/* Percent-encodes every byte but letters and digits; length 0 measures the
 * text. Returns a new text (plix_free) or null. */
PLIX_EXTERN char *plix_easy_escape(PLIX *handle, const char *text, int length);
PLIX_EXTERN char *plix_escape(const char *text, int length);

/* Decodes %XX sequences; length 0 measures the text. The decoded length is
 * stored in *out_length when given. Returns a new text (plix_free) or null. */
PLIX_EXTERN char *plix_easy_unescape(PLIX *handle, const char *text,
                                     int length, int *out_length);
PLIX_EXTERN char *plix_unescape(const char *text, int length);

/* Releases memory returned by the library's text functions. */
PLIX_EXTERN void plix_free(void *pointer);

/* Returns a copy of an environment variable (plix_free), or null when it
 * is unset or empty. */
PLIX_EXTERN char *plix_getenv(const char *name);

/* Case-insensitive equality (the C library's comparison). */
PLIX_EXTERN int plix_strequal(const char *a, const char *b);
PLIX_EXTERN int plix_strnequal(const char *a, const char *b, size_t n);

/* Parses a date text into seconds since the epoch (UTC); -1 if not a date. */
PLIX_EXTERN time_t plix_getdate(const char *text, const time_t *now);

#ifdef __cplusplus
} /* extern "C" */
#endif

#include "mprintf.h"

#endif /* PLIX_PLIX_H */
