#ifndef PLIX_LIB_FTP_FTP_H
#define PLIX_LIB_FTP_FTP_H
// FTP and FTPS: the protocol handlers and the session state machine. ftp.cc
// holds the connect phase (greeting, AUTH, login, PBSZ/PROT/CCC, PWD), the
// start of each request (path splitting, QUOTE, CWD/MKD) and QUIT;
// ftp_transfer.cc the file commands, the data connection and the done
// step. The FTP state of a connection is Connection::ftpc (ftp_control.h);
// the per-request FtpRequest hangs on the handle's protocol slot.

#include "core/handler.h"
#include "ftp/ftp_control.h"

extern const Plix_handler Plix_handler_ftp;
extern const Plix_handler Plix_handler_ftps;
// FTP URLs sent as HTTP requests to an HTTP proxy (no tunnel).
extern const Plix_handler Plix_handler_ftp_proxy;
extern const Plix_handler Plix_handler_ftps_proxy;

// The request record of the connection's current request (may be null).
FtpRequest* Plix_ftp_request(Connection* conn);

// Splits the handle's request path (no leading '/') into the directory
// list and the file name of conn->ftpc by the file method option, and
// notes whether the directory is the previous request's.
PLIXcode Plix_ftp_split_path(Connection* conn);

// Sends the next command of a QUOTE, PREQUOTE or POSTQUOTE list (the
// first one when starting) and sets the state; moves on when the list is
// exhausted.
PLIXcode Plix_ftp_quote(Connection* conn, bool starting, int state);

// Replies of the file-command states MDTM .. STOR (ftp_transfer.cc).
PLIXcode Plix_ftp_transfer_reply(Connection* conn, int code);

// The chain after the directory change: MDTM, TYPE, SIZE, REST, then the
// data connection (ftp_transfer.cc).
PLIXcode Plix_ftp_after_cwd(Connection* conn);

// The upload set-up after STOR_PREQUOTE or the STOR_SIZE reply.
PLIXcode Plix_ftp_upload_setup(Connection* conn, bool size_checked);

// The end of the do phase: runs do-more when the data connection is up,
// sets up a transfer of nothing for information-only requests.
PLIXcode Plix_ftp_dophase_done(Connection* conn, bool connected);

// Opens the HTTP proxy tunnel to host:port on socket sockindex and waits
// for the proxy's answer.
PLIXcode Plix_ftp_tunnel(Connection* conn, int sockindex, const char* host,
                         unsigned short port);

// Handler slots in ftp_transfer.cc.
PLIXcode Plix_ftp_do_more(Connection* conn);
PLIXcode Plix_ftp_doing(Connection* conn, bool* done);
PLIXcode Plix_ftp_done(Connection* conn, PLIXcode status, bool premature);

#endif  // PLIX_LIB_FTP_FTP_H
