// FTP session: handler set-up, connect (greeting, TLS upgrade, login,
// PWD), the start of each request (path, QUOTE, CWD/MKD), the dispatch of
// replies to the states, and QUIT.

#include "ftp/ftp.h"

#include <cstring>

#include "core/connect.h"
#include "core/connection.h"
#include "core/progress.h"
#include "core/sendf.h"
#include "core/socket_connect.h"
#include "core/timeval.h"
#include "easy_handle.h"
#include "ftp/ftp_parse.h"
#include "http/http.h"
#include "http/proxy_tunnel.h"
#include "plix/mprintf.h"
#include "support/memory.h"
#include "support/strequal.h"

namespace {

// Integer division maps 200 to 299 onto 2, so 257 and 230 count as success while 331 and 150 do
// not. Callers that need one exact code, such as on_acct with 230, compare it themselves.
bool positive(int code) { return code / 100 == 2; }

// Scans by length and not up to a terminator, so a line break behind an embedded zero byte is
// found too. FTP commands end at a line break: a CR or LF inside a name or login would end the
// command early, and the server would take the rest as a further command.
bool has_crlf(const char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i)
    if (text[i] == '\r' || text[i] == '\n') return true;
  return false;
}

// Besides freeing the record, the address of this function marks it as an FTP one:
// Plix_ftp_request compares the release pointer with it before it casts the data.
void release_request(void* p) { Plix_cfree(p); }

// Password of anonymous logins, the same address-like text the connection
// set-up uses.
constexpr char kAnonymousPassword[] = "ftp@example.com";

// Through an HTTP proxy tunnel the connection set-up takes the URL for an
// HTTP one: the FTP flags and the anonymous login are put back here.
PLIXcode settle_tunnelled_login(Connection* conn) {
  // Runs before the early return, since the flags are needed whether or not a login was given.
  // ftp_connect tests SCHEME_TLS in them after this call, and for the ftps handler the bit comes
  // from here.
  conn->protocol_flags |= conn->handler->protocol_flags;
  if (conn->has_login || (conn->login_user && *conn->login_user)) return PLIXE_OK;
  char* user = plix::dup_text("anonymous");
  char* password = plix::dup_text(kAnonymousPassword);
  // Both copies exist before either old string is freed. If one allocation fails, the connection
  // keeps its former login pair untouched.
  if (!user || !password) {
    Plix_cfree(user);
    Plix_cfree(password);
    return PLIXE_NO_MEMORY;
  }
  Plix_cfree(conn->login_user);
  Plix_cfree(conn->login_password);
  conn->login_user = user;
  conn->login_password = password;
  return PLIXE_OK;
}

// Creates or refills the request record.
PLIXcode init_request(Connection* conn) {
  EasyHandle* data = conn->owner;
  // The record is kept in the easy handle and filled again at connect and at the start of each
  // request. An existing record is reused, so the fields set below must not rely on the zeroed
  // memory of a first allocation.
  Plix_reset_reqproto(conn);
  auto* ftp = static_cast<FtpRequest*>(data->proto.data);
  if (!ftp) {
    ftp = static_cast<FtpRequest*>(Plix_ccalloc(1, sizeof(FtpRequest)));
    if (!ftp) return PLIXE_NO_MEMORY;
    data->proto.data = ftp;
    data->proto.conn = conn;
    data->proto.release = release_request;
  }
  ftp->bytecountp = &data->req.bytecount;
  // Borrowed pointers: the strings stay owned by the connection. settle_tunnelled_login may
  // replace them, which is why ftp_connect calls it before this function.
  ftp->user = conn->login_user;
  ftp->passwd = conn->login_password;
  ftp->transfer = FTPTRANSFER_BODY;
  ftp->downloadsize = -1;
  const char* user = ftp->user ? ftp->user : "";
  const char* passwd = ftp->passwd ? ftp->passwd : "";
  // USER and PASS send these strings as they are, so a line break is refused here, before the
  // first command is built.
  if (has_crlf(user, std::strlen(user)) || has_crlf(passwd, std::strlen(passwd)))
    return PLIXE_BAD_URL;
  conn->close_after = false;
  return PLIXE_OK;
}

// A percent-decoded copy of length bytes of text (whole text when length
// is 0); CR or LF in the result gives PLIXE_BAD_URL, and so does a zero
// byte, which would silently cut the name short.
PLIXcode decode(Connection* conn, const char* text, int length, char** out) {
  *out = nullptr;
  int decoded_length = 0;
  char* decoded = plix_easy_unescape(easy_public(conn->owner), text, length,
                                     &decoded_length);
  if (!decoded) {
    Plix_failf(conn->owner, "no memory");
    return PLIXE_NO_MEMORY;
  }
  // The check runs on the decoded text, so an encoded "%0D%0A" is refused just like raw line
  // breaks.
  if (has_crlf(decoded, static_cast<std::size_t>(decoded_length))) {
    plix_free(decoded);
    return PLIXE_BAD_URL;
  }
  // An encoded zero byte makes the two lengths differ: "a%00b" decodes to 3 bytes, but strlen
  // stops after 1.
  if (std::strlen(decoded) != static_cast<std::size_t>(decoded_length)) {
    plix_free(decoded);
    Plix_failf(conn->owner, "The URL path contains an encoded zero byte");
    return PLIXE_BAD_URL;
  }
  // Kept through the library's own memory functions.
  *out = plix::dup_text(decoded);
  plix_free(decoded);
  if (!*out) {
    Plix_failf(conn->owner, "no memory");
    return PLIXE_NO_MEMORY;
  }
  return PLIXE_OK;
}

// Appends one decoded directory to dir_list, which owns the strings. The count goes up only after
// decoding succeeded, so the first dir_count entries are valid pointers at any exit and
// free_dir_list can run after a failure.
PLIXcode add_dir(Connection* conn, const char* text, int length) {
  FtpConn& ftpc = conn->ftpc;
  if (ftpc.dir_count == ftpc.dir_capacity) {
    // The capacity goes 5, 10, 20 and so on. The grown block is held in its own variable until it
    // is known to be non-null; on failure dir_list still points to the old block, which remains to
    // be freed.
    int capacity = ftpc.dir_capacity ? ftpc.dir_capacity * 2 : 5;
    auto* grown = static_cast<char**>(Plix_crealloc(
        ftpc.dir_list, static_cast<std::size_t>(capacity) * sizeof(char*)));
    if (!grown) {
      Plix_failf(conn->owner, "no memory");
      return PLIXE_NO_MEMORY;
    }
    ftpc.dir_list = grown;
    ftpc.dir_capacity = capacity;
  }
  char* dir = nullptr;
  PLIXcode result = decode(conn, text, length, &dir);
  if (result != PLIXE_OK) return result;
  ftpc.dir_list[ftpc.dir_count++] = dir;
  return PLIXE_OK;
}

void free_dir_list(FtpConn& ftpc) {
  for (int i = 0; i < ftpc.dir_count; ++i) Plix_cfree(ftpc.dir_list[i]);
  Plix_cfree(ftpc.dir_list);
  // Pointer and counts are cleared together, so a second call finds nothing to free and add_dir
  // starts again from an empty list.
  ftpc.dir_list = nullptr;
  ftpc.dir_count = ftpc.dir_capacity = 0;
}

void free_dirs(FtpConn& ftpc) {
  free_dir_list(ftpc);
  Plix_cfree(ftpc.file_name);
  ftpc.file_name = nullptr;
}

// --- login -----------------------------------------------------------------

PLIXcode send_user(Connection* conn) {
  FtpRequest* ftp = Plix_ftp_request(conn);
  PLIXcode result = Plix_nbftpsendf(conn, "USER %s", ftp && ftp->user ? ftp->user : "");
  // The state names the reply being waited for, so it changes only once the command was accepted
  // for sending. The other send steps keep the same order, and Plix_ftp_statemach_act relies on it
  // to pick the function for the next reply.
  if (result != PLIXE_OK) return result;
  conn->ftpc.state = FTP_USER;
  conn->ftpc.alternative_tried = false;
  return PLIXE_OK;
}

PLIXcode send_pwd(Connection* conn) {
  PLIXcode result = Plix_nbftpsendf(conn, "PWD");
  if (result == PLIXE_OK) conn->ftpc.state = FTP_PWD;
  return result;
}

// Continues after the server accepted the login. With TLS on the control connection the steps are
// PBSZ, PROT, optionally CCC, then PWD; without it PWD follows directly. The protocol wants PBSZ
// before PROT, and the buffer size is 0 for TLS.
PLIXcode logged_in(Connection* conn) {
  if (conn->ssl[FIRSTSOCKET].use) {
    PLIXcode result = Plix_nbftpsendf(conn, "PBSZ %d", 0);
    if (result == PLIXE_OK) conn->ftpc.state = FTP_PBSZ;
    return result;
  }
  return send_pwd(conn);
}

// counter1 is the index into this table and counter2 the step to the other entry, so the order
// here must match the start values in on_wait220.
const char* const kAuthMethods[] = {"SSL", "TLS"};

PLIXcode on_wait220(Connection* conn, int code) {
  EasyHandle* data = conn->owner;
  FtpConn& ftpc = conn->ftpc;
  if (code != 220) {
    Plix_failf(data, "Got a %03d ftp-server response when 220 was expected", code);
    return PLIXE_FTP_ODD_REPLY;
  }
  // No AUTH is sent when TLS was not asked for, or when the channel already has it, as with
  // implicit FTPS.
  if (data->set.use_ssl == PLIXUSESSL_NONE || conn->ssl[FIRSTSOCKET].use)
    return send_user(conn);
  ftpc.counter3 = 0;
  // Sets which method goes first and how to reach the second. The default starts at 0 ("SSL") with
  // step 1, so a refusal leads to 1 ("TLS"); PLIXFTPAUTH_TLS starts at 1 with step -1 and falls
  // back to 0.
  switch (data->set.ftpsslauth) {
    case PLIXFTPAUTH_DEFAULT:
    case PLIXFTPAUTH_SSL:
      ftpc.counter1 = 0;
      ftpc.counter2 = 1;
      break;
    case PLIXFTPAUTH_TLS:
      ftpc.counter1 = 1;
      ftpc.counter2 = -1;
      break;
    default:
      Plix_failf(data, "unsupported parameter to PLIXOPT_FTPSSLAUTH: %d",
                 static_cast<int>(data->set.ftpsslauth));
      return PLIXE_INIT_FAILED;
  }
  PLIXcode result = Plix_nbftpsendf(conn, "AUTH %s", kAuthMethods[ftpc.counter1]);
  if (result == PLIXE_OK) ftpc.state = FTP_AUTH;
  return result;
}

PLIXcode on_auth(Connection* conn, int code) {
  EasyHandle* data = conn->owner;
  FtpConn& ftpc = conn->ftpc;
  if (code == 234 || code == 334) {
    // Anything that came in the clear behind the reply was sent before the
    // upgrade, by the server or by someone in between: it must never be
    // read as an answer once the channel is protected.
    if (ftpc.held_bytes)
      Plix_infof(data, "Dropped %zu bytes received after the AUTH reply\n",
                 ftpc.held_size);
    Plix_cfree(ftpc.held_bytes);
    ftpc.held_bytes = nullptr;
    ftpc.held_size = 0;
    // These positions and counts describe the bytes just dropped, so they go back to zero with
    // them. Moving read_pos to buf_len below marks the connection's own read buffer as used up in
    // the same way.
    ftpc.reply_length = ftpc.line_start = ftpc.response_bytes = 0;
    conn->read_pos = conn->buf_len;
    conn->read_ahead_pending = false;
    PLIXcode result = Plix_ssl_connect(conn, FIRSTSOCKET);
    if (result != PLIXE_OK) return result;
    conn->protocol_flags |= SCHEME_FTPS;
    // TLS on the control channel says nothing about data connections. on_prot turns this on once
    // the server has accepted PROT.
    ftpc.use_data_tls = false;
    return send_user(conn);
  }
  // counter3 allows a single retry. This also keeps the index within the two table entries: 0
  // moves to 1, or 1 moves to 0, and no further step is taken.
  if (ftpc.counter3 < 1) {
    ++ftpc.counter3;
    ftpc.counter1 += ftpc.counter2;
    PLIXcode result = Plix_nbftpsendf(conn, "AUTH %s", kAuthMethods[ftpc.counter1]);
    if (result == PLIXE_OK) ftpc.state = FTP_AUTH;
    return result;
  }
  // The TLS levels are ordered, so anything stricter than PLIXUSESSL_TRY ends here. At TRY the
  // login goes on in the clear.
  if (data->set.use_ssl > PLIXUSESSL_TRY) return PLIXE_TLS_LEVEL_REFUSED;
  return send_user(conn);
}

PLIXcode on_user_pass(Connection* conn, int code) {
  EasyHandle* data = conn->owner;
  FtpConn& ftpc = conn->ftpc;
  FtpRequest* ftp = Plix_ftp_request(conn);
  // The state test matters: 331 asks for a password only as an answer to USER. A 331 that answers
  // PASS drops through to the alternative command or the refusal, so the password is not sent
  // again in a loop.
  if (code == 331 && ftpc.state == FTP_USER) {
    PLIXcode result =
        Plix_nbftpsendf(conn, "PASS %s", ftp && ftp->passwd ? ftp->passwd : "");
    if (result == PLIXE_OK) ftpc.state = FTP_PASS;
    return result;
  }
  // A 2xx reply is accepted in both states, since a server may log a user in on USER alone without
  // asking for a password.
  if (positive(code)) return logged_in(conn);
  if (code == 332) {
    const char* account = data->set.str[STRING_FTP_ACCOUNT];
    if (account) {
      PLIXcode result = Plix_nbftpsendf(conn, "ACCT %s", account);
      if (result == PLIXE_OK) ftpc.state = FTP_ACCT;
      return result;
    }
    Plix_failf(data, "ACCT requested but none available");
    return PLIXE_LOGIN_REFUSED;
  }
  const char* alternative = data->set.str[STRING_FTP_ALTERNATIVE_TO_USER];
  // The alternative is sent as a whole command line, once per login. The state returns to
  // FTP_USER, so a 331 to it still leads to PASS; the flag makes a second refusal final. The "%s"
  // format keeps percent signs in the text from being read as conversions.
  if (alternative && !ftpc.alternative_tried) {
    PLIXcode result = Plix_nbftpsendf(conn, "%s", alternative);
    if (result != PLIXE_OK) return result;
    ftpc.alternative_tried = true;
    ftpc.state = FTP_USER;
    return PLIXE_OK;
  }
  Plix_failf(data, "Access denied: %03d", code);
  return PLIXE_LOGIN_REFUSED;
}

PLIXcode on_acct(Connection* conn, int code) {
  if (code == 230) return logged_in(conn);
  Plix_failf(conn->owner, "ACCT rejected by server: %03d", code);
  return PLIXE_FTP_BAD_PASS_REPLY;
}

PLIXcode on_prot(Connection* conn, int code) {
  EasyHandle* data = conn->owner;
  FtpConn& ftpc = conn->ftpc;
  // PROT was sent as C for PLIXUSESSL_CONTROL and as P otherwise, so an accepted reply means TLS
  // on data connections except at that level. A refusal is fatal only for PLIXUSESSL_ALL; the
  // other levels carry on to CCC or PWD.
  if (positive(code))
    ftpc.use_data_tls = data->set.use_ssl != PLIXUSESSL_CONTROL;
  else if (data->set.use_ssl == PLIXUSESSL_ALL)
    return PLIXE_TLS_LEVEL_REFUSED;
  if (data->set.ftp_ccc) {
    PLIXcode result = Plix_nbftpsendf(conn, "CCC");
    if (result == PLIXE_OK) ftpc.state = FTP_CCC;
    return result;
  }
  return send_pwd(conn);
}

PLIXcode on_ccc(Connection* conn, int code) {
  // A reply of 500 or above means the server did not take the command, so the control channel
  // keeps its TLS. In both cases PWD is the next step.
  if (code < 500) {
    PLIXcode result = Plix_ssl_shutdown(conn, FIRSTSOCKET);
    if (result != PLIXE_OK) {
      Plix_failf(conn->owner, "Failed to clear the command channel (CCC)");
      return result;
    }
  }
  return send_pwd(conn);
}

PLIXcode on_pwd(Connection* conn, int code) {
  EasyHandle* data = conn->owner;
  FtpConn& ftpc = conn->ftpc;
  if (code == 257) {
    bool quoted = false;
    // Adding 4 skips the code and the separator, "257 ". A null result has two meanings told apart
    // by quoted: with it set, memory ran out; without it, the reply held no quoted path, which is
    // only logged below.
    char* path = Plix_ftp_parse_pwd(data->buffer + 4, &quoted);
    if (path) {
      // The handle keeps its own copy: the connection may go first.
      char* recent = plix::dup_text(path);
      // The second copy is made before either old path is released, so a failure leaves both the
      // handle and the connection with their former values. On success path itself passes to
      // ftpc.entry_path.
      if (!recent) {
        Plix_cfree(path);
        return PLIXE_NO_MEMORY;
      }
      Plix_cfree(data->ftp_entry_path);
      data->ftp_entry_path = recent;
      Plix_cfree(ftpc.entry_path);
      ftpc.entry_path = path;
      Plix_infof(data, "Entry path is '%s'\n", path);
    } else if (quoted) {
      return PLIXE_NO_MEMORY;
    } else {
      Plix_infof(data, "Failed to figure out path\n");
    }
  }
  // FTP_STOP ends the connect phase. The login counts as complete even without an entry path;
  // ftp_do deals with that case when the session is reused.
  ftpc.state = FTP_STOP;
  return PLIXE_OK;
}

// --- directories ---------------------------------------------------------------

PLIXcode send_cwd(Connection* conn, const char* dir) {
  PLIXcode result = Plix_nbftpsendf(conn, "CWD %s", dir);
  if (result == PLIXE_OK) conn->ftpc.state = FTP_CWD;
  return result;
}

// Starts the walk to the target directory once the QUOTE list is finished. counter1 tells which
// CWD is under way: 0 is the entry path, and n from 1 up to dir_count is dir_list[n - 1]. A new
// connection already stands in the login directory and starts at 1.
PLIXcode change_directory(Connection* conn) {
  EasyHandle* data = conn->owner;
  FtpConn& ftpc = conn->ftpc;
  if (ftpc.cwd_done) return Plix_ftp_after_cwd(conn);
  ftpc.counter2 = 0;
  // The value 2 lets one MKD fail without ending the request. The allowance is for the whole path,
  // not for each directory, as it is set only here.
  ftpc.counter3 = data->set.ftp_create_missing_dirs == 2 ? 1 : 0;
  if (conn->reused && ftpc.entry_path) {
    // Paths are relative to the login directory.
    ftpc.counter1 = 0;
    return send_cwd(conn, ftpc.entry_path);
  }
  if (ftpc.dir_count) {
    ftpc.counter1 = 1;
    return send_cwd(conn, ftpc.dir_list[0]);
  }
  return Plix_ftp_after_cwd(conn);
}

PLIXcode on_cwd(Connection* conn, int code) {
  EasyHandle* data = conn->owner;
  FtpConn& ftpc = conn->ftpc;
  if (positive(code)) {
    ftpc.counter2 = 0;
    // With two directories on a reused session counter1 starts at 0: the first success gives 1 and
    // sends dir_list[0], the second gives 2 and sends dir_list[1], the third gives 3, which is
    // above dir_count, and the walk is over.
    if (++ftpc.counter1 > ftpc.dir_count) return Plix_ftp_after_cwd(conn);
    return send_cwd(conn, ftpc.dir_list[ftpc.counter1 - 1]);
  }
  // counter1 must be non-zero because the entry path is not one to create. counter2 limits this to
  // one MKD per directory: if the CWD after it fails as well, the request is denied. A successful
  // CWD clears it for the next component.
  if (data->set.ftp_create_missing_dirs && ftpc.counter1 && !ftpc.counter2) {
    ftpc.counter2 = 1;
    PLIXcode result = Plix_nbftpsendf(conn, "MKD %s", ftpc.dir_list[ftpc.counter1 - 1]);
    if (result == PLIXE_OK) ftpc.state = FTP_MKD;
    return result;
  }
  Plix_failf(data, "Server denied you to change to the given directory");
  ftpc.cwd_failed = true;
  return PLIXE_ACCESS_DENIED;
}

PLIXcode on_mkd(Connection* conn, int code) {
  FtpConn& ftpc = conn->ftpc;
  if (!positive(code)) {
    if (ftpc.counter3 == 0) {
      Plix_failf(conn->owner, "Failed to MKD dir: %03d", code);
      return PLIXE_ACCESS_DENIED;
    }
    --ftpc.counter3;
  }
  // The same CWD is tried again after MKD, also after a tolerated failure: the directory may have
  // come into being in the meantime, for example through another client.
  return send_cwd(conn, ftpc.dir_list[ftpc.counter1 - 1]);
}

// --- handler slots -------------------------------------------------------------

PLIXcode ftp_setup(Connection* conn) {
  EasyHandle* data = conn->owner;
  // Without a tunnel the proxy speaks HTTP, so the connection changes to the matching handler
  // whose slots are the HTTP functions. The path and any ";type=" are left in place for that
  // request.
  if (conn->via_http_proxy && !conn->tunnel) {
    conn->handler = conn->handler == &Plix_handler_ftps ? &Plix_handler_ftps_proxy
                                                        : &Plix_handler_ftp_proxy;
    conn->close_after = false;
    return PLIXE_OK;
  }
  char* path = data->path;
  // strlen(path) bytes from path + 1 include the terminator, and memmove allows the overlap. Only
  // one slash goes: "/a/b" becomes the relative "a/b", while "//a/b" becomes the absolute "/a/b".
  if (path[0] == '/') std::memmove(path, path + 1, std::strlen(path));

  char* type = std::strstr(path, ";type=");
  // A URL without a path may carry the suffix on the host name, so that is searched second.
  // Writing the terminator cuts the suffix from whichever string held it.
  if (!type && conn->target.name) type = std::strstr(conn->target.name, ";type=");
  if (type) {
    *type = '\0';
    // ";type=" has six characters, so index 6 is the letter. With nothing behind the equals sign
    // it is the terminator, which falls to the default case.
    char letter = type[6];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    switch (letter) {
      case 'A': data->set.prefer_ascii = true; break;
      case 'D': data->set.ftp_list_only = true; break;
      default: data->set.prefer_ascii = false; break;
    }
  }
  return PLIXE_OK;
}

PLIXcode ftp_connect(Connection* conn, bool* done) {
  EasyHandle* data = conn->owner;
  FtpConn& ftpc = conn->ftpc;
  *done = false;
  PLIXcode result = PLIXE_OK;
  if (conn->via_http_proxy && conn->tunnel) result = settle_tunnelled_login(conn);
  if (result == PLIXE_OK) result = init_request(conn);
  if (result != PLIXE_OK) return result;
  // Remember who logs in: a later request may only reuse the session for
  // the same login.
  Plix_cfree(ftpc.session_user);
  Plix_cfree(ftpc.session_password);
  ftpc.session_user = plix::dup_text(conn->login_user ? conn->login_user : "");
  ftpc.session_password =
      plix::dup_text(conn->login_password ? conn->login_password : "");
  if (!ftpc.session_user || !ftpc.session_password) return PLIXE_NO_MEMORY;
  ftpc.reply_timeout_ms = kFtpReplyTimeoutMs;

  // The order is fixed by the layers: the tunnel must stand before TLS can run through it, and TLS
  // must be up before the greeting is read when the scheme asks for it from the start.
  if (conn->via_http_proxy && conn->tunnel) {
    result = Plix_ftp_tunnel(conn, FIRSTSOCKET, conn->target.name,
                             conn->remote_port);
    if (result != PLIXE_OK) return result;
  }
  if (conn->protocol_flags & SCHEME_TLS) {
    result = Plix_ssl_connect(conn, FIRSTSOCKET);
    if (result != PLIXE_OK) return result;
  }
  ftpc.reply_length = 0;
  ftpc.line_start = 0;
  ftpc.response_bytes = 0;
  // The server speaks first in FTP, so a reply is pending although no command was sent, and the
  // clock starts here.
  ftpc.reply_pending = true;
  ftpc.state = FTP_WAIT220;
  ftpc.sent_at = plixx_tvnow();

  // The multi interface may return with done still false and goes on later through the connecting
  // slot. The easy interface runs the states to their end before it returns.
  if (data->interface_mode == MODE_MULTI) return Plix_ftp_multi_statemach(conn, done);
  result = Plix_ftp_easy_statemach(conn);
  if (result == PLIXE_OK) *done = true;
  return result;
}

// Null and empty count as equal, matching ftp_connect, which stores an empty string for a missing
// user or password.
bool same(const char* a, const char* b) {
  return std::strcmp(a ? a : "", b ? b : "") == 0;
}

// Whether a cached session may serve this request: logged in with the
// same credentials, and with TLS when the request requires it.
bool session_fits(Connection* conn) {
  EasyHandle* data = conn->owner;
  const FtpConn& ftpc = conn->ftpc;
  if (!same(ftpc.session_user, conn->login_user) ||
      !same(ftpc.session_password, conn->login_password)) {
    Plix_infof(data, "Cached connection is logged in with other credentials\n");
    return false;
  }
  // The control and data channels are checked apart: any level above PLIXUSESSL_TRY needs TLS on
  // the control connection, and PLIXUSESSL_ALL also needs an accepted PROT for the data
  // connections.
  if ((data->set.use_ssl > PLIXUSESSL_TRY && !conn->ssl[FIRSTSOCKET].use) ||
      (data->set.use_ssl == PLIXUSESSL_ALL && !ftpc.use_data_tls)) {
    Plix_infof(data, "Cached connection has no TLS, which this request requires\n");
    return false;
  }
  return true;
}

PLIXcode ftp_do(Connection* conn, bool* done) {
  EasyHandle* data = conn->owner;
  FtpConn& ftpc = conn->ftpc;
  *done = false;
  if (conn->reused && !session_fits(conn)) {
    // The driver replaces a reused connection that fails to send.
    conn->close_after = true;
    // With control_ok false, ftp_disconnect leaves out the QUIT and its wait for an answer. The
    // same is done for the entry path case below.
    ftpc.control_ok = false;
    return PLIXE_SEND_FAILED;
  }
  PLIXcode result = init_request(conn);
  // The request record must be filled first, as the path split reads its transfer field for the
  // upload check.
  if (result == PLIXE_OK) result = Plix_ftp_split_path(conn);
  if (result != PLIXE_OK) return result;
  // An absolute first directory needs no way back, a matching previous path needs no CWD at all,
  // and an empty previous path means the server is still in its login directory. Only when none of
  // these holds is the session given up.
  if (conn->reused && !ftpc.entry_path && !ftpc.cwd_done && ftpc.dir_count &&
      ftpc.dir_list[0][0] != '/' &&
      !(ftpc.previous_path && !ftpc.previous_path[0])) {
    // Relative directories need the login directory, and without a PWD
    // answer there is no way back to it from where the previous request
    // left the server: a fresh connection starts there.
    Plix_infof(data, "Cached connection cannot return to its login directory\n");
    conn->close_after = true;
    ftpc.control_ok = false;
    return PLIXE_SEND_FAILED;
  }
  ftpc.data_connected = false;

  FtpRequest* ftp = Plix_ftp_request(conn);
  ftp->downloadsize = -1;
  Plix_pgrsSetUploadCounter(data, 0);
  Plix_pgrsSetDownloadCounter(data, 0);
  Plix_pgrsSetUploadSize(data, 0);
  Plix_pgrsSetDownloadSize(data, 0);
  // Plix_ftp_split_path cleared this flag, so a request that fails there leaves it false. From
  // here on the control connection is usable and may get a QUIT.
  ftpc.control_ok = true;
  if (data->set.opt_no_body) ftp->transfer = FTPTRANSFER_INFO;

  // Starts the whole chain: each reply sends the next QUOTE command, and the end of the list leads
  // on to change_directory.
  result = Plix_ftp_quote(conn, true, FTP_QUOTE);
  if (result == PLIXE_OK) {
    if (data->interface_mode == MODE_MULTI) {
      result = Plix_ftp_multi_statemach(conn, done);
    } else {
      result = Plix_ftp_easy_statemach(conn);
      *done = true;
    }
  }
  if (result != PLIXE_OK) {
    // The file name stays for the done step, which tells the directory
    // part of the path by it.
    free_dir_list(ftpc);
    return result;
  }
  // If the multi interface has not finished, this step is left to the doing slot.
  if (*done) return Plix_ftp_dophase_done(conn, ftpc.data_connected);
  return PLIXE_OK;
}

PLIXcode ftp_disconnect(Connection* conn) {
  FtpConn& ftpc = conn->ftpc;
  // QUIT goes out only on a session still in order and with an open socket. Its outcome is
  // ignored, because the connection state is freed below in any case.
  if (ftpc.control_ok && conn->sockets[FIRSTSOCKET] != PLIX_SOCKET_BAD) {
    // A goodbye that is not answered within a minute is given up.
    ftpc.reply_timeout_ms = kFtpFinalReplyTimeoutMs;
    if (Plix_nbftpsendf(conn, "QUIT") == PLIXE_OK) {
      ftpc.state = FTP_QUIT;
      (void)Plix_ftp_easy_statemach(conn);
    }
  }
  Plix_ftp_free_conn(&ftpc);
  return PLIXE_OK;
}

}  // namespace

PLIXcode Plix_ftp_tunnel(Connection* conn, int sockindex, const char* host,
                         unsigned short port) {
  PLIXcode result = Plix_proxyCONNECT(conn, sockindex, host, port);
  // The multi interface may leave the reply pending: FTP waits for it here
  // (the tunnel bounds the wait with its own time limit).
  while (result == PLIXE_OK && conn->tunnel_waiting) {
    // Waits up to 1000 ms for the socket and then calls the tunnel code again whatever the
    // outcome, so its own time limit is checked even when nothing arrives.
    Plix_socket_ready(conn->sockets[sockindex], PLIX_SOCKET_BAD, 1000);
    result = Plix_proxyCONNECT(conn, sockindex, host, port);
  }
  return result;
}

// Gives null when the handle's record belongs to another connection or was set by another
// protocol. Callers that may run in such a state must test the result.
FtpRequest* Plix_ftp_request(Connection* conn) {
  EasyHandle* data = conn->owner;
  if (data->proto.conn != conn || data->proto.release != release_request)
    return nullptr;
  return static_cast<FtpRequest*>(data->proto.data);
}

// Splits the path into dir_list and file_name by the chosen method, then decides whether the
// server already stands in the right directory. The names of the previous request are freed first;
// on an error the entries made so far stay for the caller to free.
PLIXcode Plix_ftp_split_path(Connection* conn) {
  EasyHandle* data = conn->owner;
  FtpConn& ftpc = conn->ftpc;
  const char* path = data->path ? data->path : "";
  ftpc.control_ok = false;
  ftpc.cwd_failed = false;
  free_dirs(ftpc);

  const char* file = nullptr;
  PLIXcode result = PLIXE_OK;
  switch (data->set.ftp_filemethod) {
    case PLIXFTPMETHOD_NOCWD: {
      std::size_t length = std::strlen(path);
      // No CWD is sent with this method, so the file name is the whole path: "a/b.txt" stays one
      // name. A path with a trailing slash leaves both file_name and dir_list empty.
      if (length && path[length - 1] != '/') {
        file = path;
      } else if (length) {
        // A listing sends the path as written: it is checked like the
        // names the other methods decode.
        char* checked = nullptr;
        result = decode(conn, path, 0, &checked);
        Plix_cfree(checked);
        if (result != PLIXE_OK) return result;
      }
      break;
    }
    case PLIXFTPMETHOD_SINGLECWD: {
      if (!*path) break;
      const char* slash = std::strrchr(path, '/');
      if (slash) {
        // The whole directory in one CWD; "/" when it is empty ("//file").
        int length = static_cast<int>(slash - path);
        // For "a/b/c.txt" the last slash is at 3, giving the directory "a/b" and the file "c.txt".
        // For "/c.txt" the length is 0; since decode takes 0 as the whole text, the root is passed
        // as its own string.
        result = length ? add_dir(conn, path, length) : add_dir(conn, "/", 1);
        if (result != PLIXE_OK) return result;
        file = slash + 1;
      } else {
        file = path;
      }
      break;
    }
    default: {
      // The loop below skips empty components and would lose a lone "/", so the root directory is
      // added by hand.
      if (std::strcmp(path, "/") == 0) {
        result = add_dir(conn, "/", 1);
        if (result != PLIXE_OK) return result;
        file = path + 1;
        break;
      }
      const char* cur = path;
      const char* slash;
      // Splits at each slash. "/a/b/c.txt" skips the empty start, adds "/a" by stepping back one
      // character, then "b", and leaves "c.txt" as the file. Doubled slashes inside a path add
      // nothing.
      while ((slash = std::strchr(cur, '/')) != nullptr) {
        if (slash != cur) {
          // After a leading '/', the first component is absolute.
          int absolute = (cur > path && ftpc.dir_count == 0) ? 1 : 0;
          result = add_dir(conn, cur - absolute,
                           static_cast<int>(slash - cur) + absolute);
          if (result != PLIXE_OK) return result;
        }
        cur = slash + 1;
      }
      file = cur;
      break;
    }
  }

  if (file && *file) {
    result = decode(conn, file, 0, &ftpc.file_name);
    if (result != PLIXE_OK) return result;
  }

  FtpRequest* ftp = Plix_ftp_request(conn);
  if (data->set.upload && !ftpc.file_name && ftp &&
      ftp->transfer == FTPTRANSFER_BODY) {
    Plix_failf(data, "Uploading to a URL without a file name!");
    return PLIXE_BAD_URL;
  }

  ftpc.cwd_done = false;
  if (ftpc.previous_path) {
    char* whole = nullptr;
    result = decode(conn, path, 0, &whole);
    // Only a memory failure ends the request here. Any other decoding error leaves whole null,
    // which just means no match, and the directories are walked as usual.
    if (result == PLIXE_NO_MEMORY) return result;
    if (whole) {
      std::size_t file_length = ftpc.file_name ? std::strlen(ftpc.file_name) : 0;
      std::size_t length = std::strlen(whole);
      // What remains after taking off the file name is the directory part: "a/b/c.txt" has 9
      // characters, minus 5 for "c.txt" gives "a/b/". The test keeps the unsigned subtraction from
      // wrapping.
      std::size_t dir_length = length >= file_length ? length - file_length : 0;
      // Directory names are compared exactly: servers may tell case apart.
      if (dir_length == std::strlen(ftpc.previous_path) &&
          std::strncmp(ftpc.previous_path, whole, dir_length) == 0) {
        Plix_infof(data, "Request has same path as previous transfer\n");
        ftpc.cwd_done = true;
      }
      Plix_cfree(whole);
    }
  }
  return PLIXE_OK;
}

// Sends the next command of the list that belongs to state, or, when the list is used up or empty,
// moves on to what follows it. It is called with starting true once and then again for each
// accepted reply.
PLIXcode Plix_ftp_quote(Connection* conn, bool starting, int state) {
  EasyHandle* data = conn->owner;
  FtpConn& ftpc = conn->ftpc;
  const plix_slist* list = nullptr;
  switch (state) {
    case FTP_QUOTE: list = data->set.quote; break;
    case FTP_RETR_PREQUOTE:
    case FTP_STOR_PREQUOTE: list = data->set.prequote; break;
    case FTP_POSTQUOTE: list = data->set.postquote; break;
    default: break;
  }
  if (starting)
    ftpc.counter1 = 0;
  else
    ++ftpc.counter1;
  // Walks from the head each time, with counter1 as the position. With two entries the calls reach
  // the first, the second and then null, which ends the list.
  for (int i = 0; list && i < ftpc.counter1; ++i) list = list->next;
  if (list) {
    PLIXcode result = Plix_nbftpsendf(conn, "%s", list->data);
    if (result == PLIXE_OK) ftpc.state = state;
    return result;
  }

  FtpRequest* ftp = Plix_ftp_request(conn);
  switch (state) {
    case FTP_QUOTE:
      return change_directory(conn);
    case FTP_RETR_PREQUOTE:
      // A request without a body transfer stops here and sends no SIZE.
      if (!ftp || ftp->transfer != FTPTRANSFER_BODY) {
        ftpc.state = FTP_STOP;
        return PLIXE_OK;
      }
      {
        PLIXcode result = Plix_nbftpsendf(conn, "SIZE %s", ftpc.file_name);
        if (result == PLIXE_OK) ftpc.state = FTP_RETR_SIZE;
        return result;
      }
    case FTP_STOR_PREQUOTE:
      return Plix_ftp_upload_setup(conn, false);
    default:
      ftpc.state = FTP_STOP;
      return PLIXE_OK;
  }
}

PLIXcode Plix_ftp_statemach_act(Connection* conn) {
  FtpConn& ftpc = conn->ftpc;
  const plix_socket_t sock = conn->sockets[FIRSTSOCKET];
  // One call does one step: it either sends more of a command that did not fit or handles one
  // reply. The unsent tail goes first; with a size of 10 and 4 left, writing resumes at offset 6.
  if (ftpc.unsent_left) {
    ssize_t written = 0;
    PLIXcode result = Plix_write(conn, sock,
                                 ftpc.unsent + ftpc.unsent_size - ftpc.unsent_left,
                                 ftpc.unsent_left, &written);
    if (result != PLIXE_OK) return result;
    if (static_cast<std::size_t>(written) >= ftpc.unsent_left) {
      Plix_cfree(ftpc.unsent);
      ftpc.unsent = nullptr;
      ftpc.unsent_left = ftpc.unsent_size = 0;
      ftpc.sent_at = plixx_tvnow();
    } else {
      ftpc.unsent_left -= static_cast<std::size_t>(written);
    }
    return PLIXE_OK;
  }

  int code = 0;
  std::size_t size = 0;
  PLIXcode result = Plix_ftp_readresp(sock, conn, &code, &size);
  // A zero code without an error means no complete reply yet: the state stays as it is and a later
  // call reads on.
  if (result != PLIXE_OK || !code) return result;

  switch (ftpc.state) {
    case FTP_WAIT220: return on_wait220(conn, code);
    case FTP_AUTH: return on_auth(conn, code);
    case FTP_USER:
    case FTP_PASS: return on_user_pass(conn, code);
    case FTP_ACCT: return on_acct(conn, code);
    // The reply code to PBSZ is not looked at; the answer to PROT decides about data protection.
    case FTP_PBSZ: {
      result = Plix_nbftpsendf(
          conn, "PROT %c", conn->owner->set.use_ssl == PLIXUSESSL_CONTROL ? 'C' : 'P');
      if (result == PLIXE_OK) ftpc.state = FTP_PROT;
      return result;
    }
    case FTP_PROT: return on_prot(conn, code);
    case FTP_CCC: return on_ccc(conn, code);
    case FTP_PWD: return on_pwd(conn, code);
    case FTP_QUOTE:
    case FTP_RETR_PREQUOTE:
    case FTP_STOR_PREQUOTE:
    case FTP_POSTQUOTE:
      if (code >= 400) {
        Plix_failf(conn->owner, "QUOT command failed with %03d", code);
        return PLIXE_QUOTE_REFUSED;
      }
      // Passing the current state keeps the same list going, as four states share this branch.
      return Plix_ftp_quote(conn, false, ftpc.state);
    case FTP_CWD: return on_cwd(conn, code);
    case FTP_MKD: return on_mkd(conn, code);
    case FTP_QUIT:
    case FTP_STOP:
      ftpc.state = FTP_STOP;
      return PLIXE_OK;
    // States of the data transfer, such as FTP_RETR_SIZE, are handled outside the login and
    // directory steps.
    default:
      return Plix_ftp_transfer_reply(conn, code);
  }
}

const Plix_handler Plix_handler_ftp = {
    .scheme = "FTP",
    .setup = ftp_setup,                    // HTTP proxy switch, ";type="
    .do_it = ftp_do,                       // QUOTE, CWD and the file commands
    .done = Plix_ftp_done,                 // final reply, sizes, POSTQUOTE
    .do_more = Plix_ftp_do_more,           // TYPE, SIZE, REST, RETR/STOR/LIST
    .connect_it = ftp_connect,             // greeting, AUTH, login, PWD
    .connecting = Plix_ftp_multi_statemach,
    .doing = Plix_ftp_doing,
    .proto_getsock = Plix_ftp_getsock,
    .doing_getsock = Plix_ftp_getsock,
    .perform_getsock = nullptr,
    .disconnect = ftp_disconnect,          // QUIT
    .default_port = 21,
    .protocol_flags = SCHEME_FTP,
};

const Plix_handler Plix_handler_ftps = {
    .scheme = "FTPS",
    .setup = ftp_setup,
    .do_it = ftp_do,
    .done = Plix_ftp_done,
    .do_more = Plix_ftp_do_more,
    .connect_it = ftp_connect,             // TLS from the first byte
    .connecting = Plix_ftp_multi_statemach,
    .doing = Plix_ftp_doing,
    .proto_getsock = Plix_ftp_getsock,
    .doing_getsock = Plix_ftp_getsock,
    .perform_getsock = nullptr,
    .disconnect = ftp_disconnect,
    .default_port = 990,
    .protocol_flags = SCHEME_FTP | SCHEME_FTPS | SCHEME_TLS,
};

// Set by ftp_setup for a proxy without a tunnel. The flag is SCHEME_HTTP alone, and with no
// disconnect slot there is no QUIT, since no FTP session exists with the proxy.
const Plix_handler Plix_handler_ftp_proxy = {
    .scheme = "FTP",
    .setup = nullptr,
    .do_it = Plix_http,                    // the request goes to the proxy
    .done = Plix_http_done,
    .do_more = nullptr,
    .connect_it = nullptr,
    .connecting = nullptr,
    .doing = nullptr,
    .proto_getsock = nullptr,
    .doing_getsock = nullptr,
    .perform_getsock = nullptr,
    .disconnect = nullptr,
    .default_port = 21,
    .protocol_flags = SCHEME_HTTP,
};

const Plix_handler Plix_handler_ftps_proxy = {
    .scheme = "FTPS",
    .setup = nullptr,
    .do_it = Plix_http,
    .done = Plix_http_done,
    .do_more = nullptr,
    .connect_it = nullptr,
    .connecting = nullptr,
    .doing = nullptr,
    .proto_getsock = nullptr,
    .doing_getsock = nullptr,
    .perform_getsock = nullptr,
    .disconnect = nullptr,
    .default_port = 990,
    .protocol_flags = SCHEME_HTTP,
};
