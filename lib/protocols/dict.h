#ifndef PLIX_LIB_PROTOCOLS_DICT_H
#define PLIX_LIB_PROTOCOLS_DICT_H
// The DICT protocol (RFC 2229): turns a dict: URL into one dictionary
// request (MATCH, DEFINE or a raw command), sends it with a CLIENT line
// and QUIT, and hands the socket to the transfer loop, which delivers the
// server's whole answer as body data until the server closes. The URL
// lookup reaches it through Plix_handler_dict. It keeps no state of its
// own between calls; DICT connections are never reused.

#include "core/handler.h"

extern const Plix_handler Plix_handler_dict;

#endif  // PLIX_LIB_PROTOCOLS_DICT_H
