/*
 * Holds result codes, option ids and information ids as X(...) entries that yield nothing until a
 * macro is passed for X. plix.h and multi.h define a one-entry macro, expand a list inside an enum
 * and undefine the macro again. Entries carry no separators, so that macro supplies them, such as
 * the comma after each enumerator. Numbers are explicit and the easy result list has gaps (4, 10,
 * 12), so an entry's position is not its code. Markers such as PLIX_LAST_RESULT_ take the
 * preceding value plus one, here 87 after HTTP2_STREAM at 86, so the highest number must stay
 * last.
 */
#ifndef PLIX_LISTS_H
#define PLIX_LISTS_H
/* The library's identifier lists, each written once. plix.h and multi.h
 * generate their enumerations from these lists, and the library generates
 * its text and name lookups from the same lists, so the numbers, names and
 * texts cannot drift apart.
 *
 * PLIX_RESULT_LIST(X):       X(name, code, text)  -> PLIXE_<name>
 * PLIX_MULTI_RESULT_LIST(X): X(name, code, text)  -> PLIXM_<name>
 * PLIX_SHARE_RESULT_LIST(X): X(name, code, text)  -> PLIXSH_<name>
 * PLIX_OPTION_LIST(X):       X(name, id)          -> PLIXOPT_<name>
 *   The id's range tells the argument type: below 10000 a long, below 20000
 *   an object pointer, below 30000 a function pointer, else a plix_off_t.
 * PLIX_INFO_LIST(X):         X(name, type, n)     -> PLIXINFO_<name>
 *   = PLIXINFO_<type> + n.
 */

#define PLIX_RESULT_LIST(X) \
  X(OK, 0, "No error") \
  X(PROTOCOL_UNSUPPORTED, 1, "Unsupported protocol") \
  X(INIT_FAILED, 2, "Failed initialization") \
  X(BAD_URL, 3, "URL using bad/illegal format or missing URL") \
  X(PROXY_UNRESOLVED, 5, "Couldn't resolve proxy name") \
  X(HOST_UNRESOLVED, 6, "Couldn't resolve host name") \
  X(CONNECT_FAILED, 7, "Couldn't connect to server") \
  X(FTP_ODD_REPLY, 8, "FTP: weird server reply") \
  X(ACCESS_DENIED, 9, "Access denied to remote resource") \
  X(FTP_BAD_PASS_REPLY, 11, "FTP: unknown PASS reply") \
  X(FTP_BAD_PASV_REPLY, 13, "FTP: unknown PASV reply") \
  X(FTP_BAD_227_FORMAT, 14, "FTP: unknown 227 response format") \
  X(FTP_PASV_BAD_HOST, 15, "FTP: can't figure out the host in the PASV response") \
  X(FTP_TYPE_REFUSED, 17, "FTP: couldn't set file type") \
  X(PARTIAL_TRANSFER, 18, "Transferred a partial file") \
  X(FTP_RETR_REFUSED, 19, "FTP: couldn't retrieve (RETR failed) the specified file") \
  X(QUOTE_REFUSED, 21, "Quote command returned error") \
  X(HTTP_ERROR_STATUS, 22, "HTTP response code said error") \
  X(WRITE_FAILED, 23, "Failed writing received data to disk/application") \
  X(UPLOAD_REFUSED, 25, "Upload failed (at start/before it took off)") \
  X(READ_FAILED, 26, "Failed to open/read local data from file/application") \
  X(NO_MEMORY, 27, "Out of memory") \
  X(TIMED_OUT, 28, "Timeout was reached") \
  X(FTP_PORT_REFUSED, 30, "FTP: command PORT failed") \
  X(FTP_REST_REFUSED, 31, "FTP: command REST failed") \
  X(RANGE_NOT_DELIVERED, 33, "Requested range was not delivered by the server") \
  X(POST_SETUP_FAILED, 34, "Internal problem setting up the POST") \
  X(TLS_CONNECT_FAILED, 35, "SSL connect error") \
  X(RESUME_FAILED, 36, "Couldn't resume download") \
  X(FILE_READ_FAILED, 37, "Couldn't read a file:// file") \
  X(LDAP_BIND_REFUSED, 38, "LDAP: cannot bind") \
  X(LDAP_SEARCH_REFUSED, 39, "LDAP: search failed") \
  X(MISSING_FUNCTION, 41, "A required function in the library was not found") \
  X(CALLBACK_ABORT, 42, "Operation was aborted by an application callback") \
  X(BAD_ARGUMENT, 43, "A libplix function was given a bad argument") \
  X(LOCAL_BIND_FAILED, 45, "Failed binding local connection end") \
  X(REDIRECT_LIMIT, 47, "Number of redirects hit maximum amount") \
  X(TELNET_UNKNOWN_OPTION, 48, "User specified an unknown telnet option") \
  X(TELNET_BAD_OPTION, 49, "Malformed telnet option") \
  X(PEER_NOT_VERIFIED, 51, "SSL peer certificate or SSH remote key was not OK") \
  X(EMPTY_REPLY, 52, "Server returned nothing (no headers, no data)") \
  X(TLS_ENGINE_MISSING, 53, "SSL crypto engine not found") \
  X(TLS_ENGINE_DEFAULT_FAILED, 54, "Can not set SSL crypto engine as default") \
  X(SEND_FAILED, 55, "Failed sending data to the peer") \
  X(RECEIVE_FAILED, 56, "Failure when receiving data from the peer") \
  X(TLS_LOCAL_CERT, 58, "Problem with the local SSL certificate") \
  X(TLS_CIPHER_REFUSED, 59, "Couldn't use specified SSL cipher") \
  X(TLS_PEER_UNTRUSTED, 60, "Peer certificate cannot be authenticated with known CA certificates") \
  X(UNKNOWN_ENCODING, 61, "Unrecognized HTTP Content-Encoding") \
  X(LDAP_BAD_URL, 62, "Invalid LDAP URL") \
  X(SIZE_LIMIT, 63, "Maximum file size exceeded") \
  X(TLS_LEVEL_REFUSED, 64, "Requested SSL level failed") \
  X(REWIND_FAILED, 65, "Send failed since rewinding of the data stream failed") \
  X(TLS_ENGINE_INIT_FAILED, 66, "Failed to initialise SSL crypto engine") \
  X(LOGIN_REFUSED, 67, "Login denied") \
  X(TFTP_NO_FILE, 68, "TFTP: File Not Found") \
  X(TFTP_ACCESS, 69, "TFTP: Access Violation") \
  X(DISK_FULL, 70, "Disk full or allocation exceeded") \
  X(TFTP_BAD_OPERATION, 71, "TFTP: Illegal operation") \
  X(TFTP_BAD_TRANSFER_ID, 72, "TFTP: Unknown transfer ID") \
  X(FILE_EXISTS, 73, "Remote file already exists") \
  X(TFTP_NO_USER, 74, "TFTP: No such user") \
  X(CONVERSION_FAILED, 75, "Conversion failed") \
  X(CONVERSION_UNSET, 76, "Caller must register PLIXOPT_CONV_ callback options") \
  X(TLS_CA_FILE, 77, "Problem with the SSL CA cert (path? access rights?)") \
  X(NO_REMOTE_FILE, 78, "Remote file not found") \
  X(SSH_FAILED, 79, "Error in the SSH layer") \
  X(TLS_SHUTDOWN_FAILED, 80, "Failed to shut down the SSL connection") \
  X(SOCKET_BUSY, 81, "Socket not ready for send/recv") \
  X(TLS_CRL_FILE, 82, "Failed to load CRL file (path? access rights?, format?)") \
  X(TLS_ISSUER_MISMATCH, 83, "Issuer check against peer certificate failed") \
  X(BAD_CONTENT_ENCODING, 84, "Content decoding failed: corrupt or truncated compressed data") \
  X(HTTP2_PROTOCOL, 85, "HTTP/2 framing layer or protocol error") \
  X(HTTP2_STREAM, 86, "HTTP/2 stream was reset or failed")

/* Results of the multi calls, numbered apart from the easy codes: 3 is PLIXM_NO_MEMORY here but
   PLIXE_BAD_URL there, so a value must not be cast from one enumeration to the other. CALL_AGAIN
   is -1, and its text asks for another call rather than reporting a fault, so a test for "not OK"
   catches it too. The negative value also means that a code cannot index an array directly: the
   codes run without a gap from -1 to 6, which puts entry n at position n + 1. PLIXM_LAST_ follows
   the final entry and becomes 7, so a new code goes after INVALID_OPTION. */
#define PLIX_MULTI_RESULT_LIST(X) \
  X(CALL_AGAIN, -1, "Please call plix_multi_perform() soon") \
  X(OK, 0, "No error") \
  X(INVALID_MULTI, 1, "Invalid multi handle") \
  X(INVALID_EASY, 2, "Invalid easy handle") \
  X(NO_MEMORY, 3, "Out of memory") \
  X(INTERNAL_FAULT, 4, "Internal error") \
  X(INVALID_SOCKET, 5, "Invalid socket argument") \
  X(INVALID_OPTION, 6, "Unknown option")

/* Results of the share calls, with a numbering of their own: INVALID_OPTION is 1 here and 6 in the
   multi list, and NO_MEMORY is 4 here, 3 there and 27 in the easy list. The repeated names do not
   collide because each expansion pastes its own prefix in front, giving PLIXSH_NO_MEMORY beside
   PLIXM_NO_MEMORY. Zero means OK in all three lists. The codes run from 0 to 4 without a gap, so
   PLIXSH_LAST_ becomes 5 and equals the number of entries; a code added out of order or with a gap
   would break that equality. */
#define PLIX_SHARE_RESULT_LIST(X) \
  X(OK, 0, "No error") \
  X(INVALID_OPTION, 1, "Unknown share option") \
  X(BUSY, 2, "Share currently in use") \
  X(INVALID_SHARE, 3, "Invalid share handle") \
  X(NO_MEMORY, 4, "Out of memory")

/* Entries are grouped by id range because the argument of plix_easy_setopt is variadic and the
   compiler cannot convert it: TIMEOUT (13) needs a real long, so a plain 0 must be written 0L,
   while INFILESIZE_LARGE (30115 = 30000 + 115) needs a plix_off_t. An enum accepts two names with
   one number silently, so check that a new id is unused. PLIXOPT_LASTENTRY_ becomes 30147 from the
   final entry, so the highest id stays last. Notes inside the list must be block comments: the
   backslashes join all lines into one, and a // comment would swallow every entry after it. */
#define PLIX_OPTION_LIST(X) \
  X(REMOTE_PORT, 3) \
  X(TIMEOUT, 13) \
  X(INFILESIZE_LONG, 14) \
  X(LOW_SPEED_LIMIT, 19) \
  X(LOW_SPEED_TIME, 20) \
  X(RESUME_FROM_LONG, 21) \
  X(CRLF, 27) \
  X(SSLVERSION, 32) \
  X(TIMECONDITION, 33) \
  X(TIMEVALUE, 34) \
  X(VERBOSE, 41) \
  X(HEADER, 42) \
  X(NOPROGRESS, 43) \
  X(NOBODY, 44) \
  X(FAILONERROR, 45) \
  X(UPLOAD, 46) \
  X(DO_POST, 47) \
  X(DIRLISTONLY, 48) \
  X(APPEND, 50) \
  X(NETRC, 51) \
  X(FOLLOWLOCATION, 52) \
  X(TRANSFERTEXT, 53) \
  X(DO_PUT, 54) \
  X(AUTOREFERER, 58) \
  X(DEFAULT_PROXY_PORT, 59) \
  X(POSTFIELDSIZE_LONG, 60) \
  X(HTTPPROXYTUNNEL, 61) \
  X(SSL_VERIFYPEER, 64) \
  X(MAXREDIRS, 68) \
  X(FILETIME, 69) \
  X(CONNECTION_CACHE_SIZE, 71) \
  X(NEW_CONNECTION, 74) \
  X(NO_CONNECTION_REUSE, 75) \
  X(CONNECTTIMEOUT, 78) \
  X(DO_GET, 80) \
  X(SSL_VERIFYHOST, 81) \
  X(HTTP_VERSION, 84) \
  X(FTP_USE_EPSV, 85) \
  X(SSLENGINE_DEFAULT, 90) \
  X(GLOBAL_DNS_CACHE, 91) \
  X(DNS_ENTRY_LIFETIME, 92) \
  X(COOKIESESSION, 96) \
  X(BUFFERSIZE, 98) \
  /* NO_SIGNALS: no SIGALRM limit on synchronous name lookups; a must \
     for handles in several threads, since signal actions, the alarm and \
     the lookup's jump point are process-wide. The asynchronous resolver \
     needs no signals. (SIGPIPE is never raised: sends pass \
     MSG_NOSIGNAL, with or without this option.) */ \
  X(NO_SIGNALS, 99) \
  X(PROXYTYPE, 101) \
  X(UNRESTRICTED_AUTH, 105) \
  X(FTP_USE_EPRT, 106) \
  X(HTTPAUTH, 107) \
  X(FTP_CREATE_MISSING_DIRS, 110) \
  X(PROXYAUTH, 111) \
  X(FTP_REPLY_TIMEOUT, 112) \
  X(IPRESOLVE, 113) \
  X(MAXFILESIZE_LONG, 114) \
  X(USE_SSL, 119) \
  X(TCP_NODELAY, 121) \
  X(FTPSSLAUTH, 129) \
  X(IGNORE_CONTENT_LENGTH, 136) \
  X(FTP_SKIP_PASV_IP, 137) \
  X(FTP_FILEMETHOD, 138) \
  X(LOCALPORT, 139) \
  X(LOCALPORTRANGE, 140) \
  X(JUST_CONNECT, 141) \
  X(SSL_SESSIONID_CACHE, 150) \
  X(FTP_SSL_CCC, 154) \
  X(TIMEOUT_MILLIS, 155) \
  X(CONNECTTIMEOUT_MILLIS, 156) \
  X(HTTP_TRANSFER_DECODING, 157) \
  X(HTTP_CONTENT_DECODING, 158) \
  X(CREATED_FILE_MODE, 159) \
  X(CREATED_DIR_MODE, 160) \
  X(POSTREDIR, 161) \
  X(PROXY_TYPECODE, 166) \
  X(IPV6_SCOPE, 171) \
  X(COLLECT_CERT_CHAIN, 172) \
  X(TFTP_BLOCK_SIZE, 178) \
  X(ALLOWED_SCHEMES, 181) \
  X(REDIRECT_SCHEMES, 182) \
  X(WRITEDATA, 10001) \
  X(URL, 10002) \
  X(PROXY, 10004) \
  X(USERPWD, 10005) \
  X(PROXYUSERPWD, 10006) \
  X(RANGE, 10007) \
  X(READDATA, 10009) \
  X(ERRORBUFFER, 10010) \
  X(POSTFIELDS, 10015) \
  X(REFERER, 10016) \
  X(FTPPORT, 10017) \
  X(USERAGENT, 10018) \
  X(COOKIE, 10022) \
  X(HTTPHEADER, 10023) \
  X(HTTPPOST, 10024) \
  X(SSLCERT, 10025) \
  X(KEYPASSWD, 10026) \
  X(QUOTE, 10028) \
  X(WRITEHEADER, 10029) \
  X(COOKIEFILE, 10031) \
  X(CUSTOMREQUEST, 10036) \
  X(STDERR, 10037) \
  X(POSTQUOTE, 10039) \
  X(PROGRESSDATA, 10057) \
  X(INTERFACE, 10062) \
  X(KRBLEVEL, 10063) \
  X(CAINFO, 10065) \
  X(TELNETOPTIONS, 10070) \
  X(RANDOM_FILE, 10076) \
  X(EGDSOCKET, 10077) \
  X(COOKIEJAR, 10082) \
  X(SSL_CIPHER_LIST, 10083) \
  X(SSLCERTTYPE, 10086) \
  X(SSLKEY, 10087) \
  X(SSLKEYTYPE, 10088) \
  X(SSLENGINE, 10089) \
  X(PREQUOTE, 10093) \
  X(DEBUGDATA, 10095) \
  X(CAPATH, 10097) \
  X(SHARE_HANDLE, 10100) \
  X(ENCODING, 10102) \
  X(USER_POINTER, 10103) \
  X(STATUS_LINE_ALIASES, 10104) \
  X(TLS_CONTEXT_DATA, 10109) \
  X(NETRC_PATH, 10118) \
  X(CONTROL_DATA, 10131) \
  X(FTP_ACCOUNT, 10134) \
  X(COOKIE_COMMAND, 10135) \
  X(FTP_ALTERNATIVE_TO_USER, 10147) \
  X(SOCKOPTDATA, 10149) \
  X(SSH_PUBLIC_KEYFILE, 10152) \
  X(SSH_PRIVATE_KEYFILE, 10153) \
  X(SSH_HOST_PUBLIC_KEY_MD5, 10162) \
  X(SOCKET_OPEN_DATA, 10164) \
  X(POSTFIELDS_COPY, 10165) \
  X(SEEKDATA, 10168) \
  X(REVOCATION_LIST_FILE, 10169) \
  X(ISSUER_CERT_FILE, 10170) \
  X(LOGIN_NAME, 10173) \
  X(LOGIN_PASSWORD, 10174) \
  X(PROXY_LOGIN_NAME, 10175) \
  X(PROXY_LOGIN_PASSWORD, 10176) \
  X(NOPROXY, 10177) \
  X(SSH_KNOWNHOSTS, 10183) \
  X(DNS_SERVERS, 10184) \
  X(RESOLVE, 10185) \
  X(WRITEFUNCTION, 20011) \
  X(READFUNCTION, 20012) \
  X(PROGRESSFUNCTION, 20056) \
  X(HEADER_CALLBACK, 20079) \
  X(DEBUGFUNCTION, 20094) \
  X(TLS_CONTEXT_FUNCTION, 20108) \
  X(CONTROL_FUNCTION, 20130) \
  X(CONV_NETWORK_TO_HOST, 20142) \
  X(CONV_HOST_TO_NETWORK, 20143) \
  X(CONV_UTF8_TO_HOST, 20144) \
  X(SOCKOPTFUNCTION, 20148) \
  X(SOCKET_OPEN_FUNCTION, 20163) \
  X(SEEKFUNCTION, 20167) \
  X(INFILESIZE_LARGE, 30115) \
  X(RESUME_FROM_LARGE, 30116) \
  X(MAXFILESIZE_LARGE, 30117) \
  X(POSTFIELDSIZE_LARGE, 30120) \
  X(MAX_SEND_SPEED_LARGE, 30145) \
  X(MAX_RECV_SPEED_LARGE, 30146)

#define PLIX_INFO_LIST(X) \
  X(URL_EFFECTIVE, STRING, 1) \
  X(HTTP_CODE, LONG, 2) \
  X(TIME_TOTAL, DOUBLE, 3) \
  X(TIME_NAMELOOKUP, DOUBLE, 4) \
  X(TIME_CONNECT, DOUBLE, 5) \
  X(TIME_PRETRANSFER, DOUBLE, 6) \
  X(SIZE_UPLOAD, DOUBLE, 7) \
  X(SIZE_DOWNLOAD, DOUBLE, 8) \
  X(SPEED_DOWNLOAD, DOUBLE, 9) \
  X(SPEED_UPLOAD, DOUBLE, 10) \
  X(SIZE_HEADER, LONG, 11) \
  X(SIZE_REQUEST, LONG, 12) \
  X(SSL_VERIFY_RESULT, LONG, 13) \
  X(FILETIME, LONG, 14) \
  X(CONTENT_LENGTH_DOWNLOAD, DOUBLE, 15) \
  X(CONTENT_LENGTH_UPLOAD, DOUBLE, 16) \
  X(TIME_STARTTRANSFER, DOUBLE, 17) \
  X(CONTENT_TYPE, STRING, 18) \
  X(TIME_REDIRECT, DOUBLE, 19) \
  X(NUM_REDIRECTS, LONG, 20) \
  X(USER_POINTER, STRING, 21) \
  X(HTTP_CONNECT, LONG, 22) \
  X(HOST_AUTH_OFFERED, LONG, 23) \
  X(PROXY_AUTH_OFFERED, LONG, 24) \
  X(OS_ERRNO, LONG, 25) \
  X(NUM_CONNECTS, LONG, 26) \
  X(SSL_ENGINES, SLIST, 27) \
  X(COOKIE_LIST, SLIST, 28) \
  X(LAST_SOCKET, LONG, 29) \
  X(FTP_ENTRY_PATH, STRING, 30) \
  X(REDIRECT_URL, STRING, 31) \
  X(PRIMARY_IP, STRING, 32) \
  X(TIME_APPCONNECT, DOUBLE, 33) \
  X(CERT_CHAIN, SLIST, 34) \
  X(CONDITION_UNMET, LONG, 35) \
  X(HTTP_VERSION, LONG, 36)

#endif /* PLIX_LISTS_H */
