#ifndef PLIX_LIB_FTP_FTP_CONTROL_H
#define PLIX_LIB_FTP_FTP_CONTROL_H
// The FTP control connection: the per-connection FTP record, commands
// written without blocking (an unsent tail is finished by the next step) or
// blocking, server replies assembled into complete responses with their
// three-digit code, the reply timeouts, the two pumps that run the state
// machine (blocking and non-blocking), the socket the multi interface
// watches, and the accept of the server's data connection in active mode.
// Responses are assembled in the handle's receive buffer; once complete,
// the last line sits at its start, NUL-terminated (code at offset 0, text
// from offset 4).

#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>

#include "plix/plix.h"

struct Connection;

// States of the FTP state machine, with the reply each one waits for.
enum FtpState : int {
  FTP_STOP = 0,       // idle
  FTP_WAIT220,        // the greeting
  FTP_AUTH,           // AUTH SSL / AUTH TLS
  FTP_USER,           // USER or the alternative login command
  FTP_PASS,
  FTP_ACCT,
  FTP_PBSZ,
  FTP_PROT,
  FTP_CCC,
  FTP_PWD,
  FTP_QUOTE,          // a command of the QUOTE list
  FTP_RETR_PREQUOTE,  // a PREQUOTE command before a download
  FTP_STOR_PREQUOTE,  // a PREQUOTE command before an upload
  FTP_POSTQUOTE,
  FTP_CWD,
  FTP_MKD,
  FTP_MDTM,
  FTP_TYPE,           // TYPE of an information-only request
  FTP_LIST_TYPE,
  FTP_RETR_TYPE,
  FTP_STOR_TYPE,
  FTP_SIZE,           // SIZE of an information-only request
  FTP_RETR_SIZE,
  FTP_STOR_SIZE,
  FTP_REST,           // REST 0 of an information-only request
  FTP_RETR_REST,
  FTP_PORT,           // EPRT or PORT
  FTP_PASV,           // EPSV or PASV
  FTP_LIST,
  FTP_RETR,
  FTP_STOR,           // STOR or APPE
  FTP_QUIT,
  FTP_LAST
};

// What a request moves.
enum FtpTransferKind : int {
  FTPTRANSFER_BODY = 0,  // file data or a listing
  FTPTRANSFER_INFO = 1,  // only facts such as size and date
  FTPTRANSFER_NONE = 2,  // nothing at all
};

// The per-request FTP record, on the handle's protocol slot.
struct FtpRequest {
  plix_off_t* bytecountp;   // the request's byte counter
  const char* user;         // borrowed from the connection
  const char* passwd;
  int transfer;             // FtpTransferKind
  plix_off_t downloadsize;  // expected size, -1 unknown
};

// The FTP part of a connection, kept while the connection is cached. All
// texts and byte blocks are owned (memory functions). Zero is a valid
// initial state.
struct FtpConn {
  char* entry_path;         // directory PWD reported after login
  char** dir_list;          // decoded path components to change into
  int dir_count;
  int dir_capacity;
  char* file_name;          // decoded file part; null for a directory
  char* held_bytes;         // reply bytes beyond the current response
  std::size_t held_size;
  bool skip_size_check;     // a range was asked: sizes do not match
  long reply_timeout_ms;
  bool control_ok;          // QUIT is only sent when true
  bool cwd_done;            // the current directory is already right
  bool cwd_failed;
  char* previous_path;      // directory of the previous transfer
  char current_type;        // 'A', 'I' or 0 (none sent yet)
  std::size_t reply_length; // bytes of the response being assembled
  std::size_t line_start;   // offset of the current line in the buffer
  bool reply_pending;       // a reply is expected
  int counter1, counter2, counter3;
  char* unsent;             // a command whose tail is not written yet
  std::size_t unsent_left;
  std::size_t unsent_size;
  struct timeval sent_at;   // when the last command was fully written
  int state;                // FtpState
  bool alternative_tried;   // the alternative login command was sent
  bool use_data_tls;        // TLS on data connections
  bool data_connected;      // the data connection's connect has finished
  std::size_t response_bytes;  // bytes of the response being read so far
  char* session_user;       // the login this control connection made
  char* session_password;
};

// Default reply timeout and the one for the final reply of a transfer.
constexpr long kFtpReplyTimeoutMs = 3600000;
constexpr long kFtpFinalReplyTimeoutMs = 60000;
// Longest command line before "\r\n" is added.
constexpr std::size_t kFtpMaxCommand = 1020;
// A single response larger than this ends with an error.
constexpr std::size_t kFtpMaxResponse = 1 << 20;

// Formats one command ("\r\n" is added) and starts sending it without
// blocking; the response reader is reset.
PLIXcode Plix_nbftpsendf(Connection* conn, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Formats one command and sends all of it, blocking.
PLIXcode Plix_ftpsendf(Connection* conn, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Consumes what is readable on sock; *code is the code of a complete
// response (0 while incomplete), *size the bytes the response took.
PLIXcode Plix_ftp_readresp(plix_socket_t sock, Connection* conn, int* code,
                           std::size_t* size);

// Waits for and reads one complete response.
PLIXcode Plix_GetFTPResponse(ssize_t* nread, Connection* conn, int* code);

// Milliseconds left for the current reply.
long Plix_ftp_state_timeout(Connection* conn);

// One non-blocking step of the state machine; *done once it rests in STOP.
PLIXcode Plix_ftp_multi_statemach(Connection* conn, bool* done);

// Runs the state machine until it rests in STOP.
PLIXcode Plix_ftp_easy_statemach(Connection* conn);

// The control socket, for writing while a command tail is unsent, else
// for reading.
int Plix_ftp_getsock(Connection* conn, plix_socket_t* socks, int count);

// Waits for and accepts the server's data connection in active mode; only
// a connection from the control connection's peer address is taken.
PLIXcode Plix_ftp_accept_data(Connection* conn);

// One step of the state machine: finishes an unsent command or reads a
// reply and hands a complete one to the current state (ftp.cc).
PLIXcode Plix_ftp_statemach_act(Connection* conn);

// Releases everything the record owns and zeroes it.
void Plix_ftp_free_conn(FtpConn* ftpc);

#endif  // PLIX_LIB_FTP_FTP_CONTROL_H
