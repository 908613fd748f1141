// HTTP authentication negotiation and the Basic scheme.

#include "http/http_auth.h"

#include <cstring>

#include "core/connection.h"
#include "core/handler.h"
#include "core/header_parse.h"
#include "core/readwrite.h"
#include "core/sendf.h"
#include "easy_handle.h"
#include "http/digest.h"
#include "http/http.h"
#include "http/ntlm.h"
#include "plix/mprintf.h"
#include "support/base64.h"
#include "support/memory.h"
#include "support/strequal.h"

namespace {

// Most preferred first. GSS-Negotiate is never wanted (the option store
// drops it) and so never picked.
constexpr long kPreference[] = {AUTH_GSSNEGOTIATE, AUTH_DIGEST, AUTH_NTLM, AUTH_BASIC};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool has_custom_header(const EasyHandle* data, const char* name) {
  std::size_t length = std::strlen(name);
  for (const plix_slist* h = data->set.headers; h; h = h->next)
    if (h->data && Plix_raw_nequal(h->data, name, length)) return true;
  return false;
}

// The request kind as the upload and no-body options make it.
int effective_kind(const Connection* conn) {
  const EasyHandle* data = conn->owner;
  if (data->set.upload) return REQUEST_PUT;
  if (data->set.opt_no_body) return REQUEST_HEAD;
  return data->set.httpreq;
}

bool is_get_or_head(int kind) { return kind == REQUEST_GET || kind == REQUEST_HEAD; }

// The Basic line of one side, "user:password" in Base64, into *line.
PLIXcode output_basic(Connection* conn, bool proxy, char** line) {
  EasyHandle* data = conn->owner;
  const char* user = proxy ? conn->proxy_user : conn->login_user;
  const char* password = proxy ? conn->proxy_password : conn->login_password;
  plix_msnprintf(data->buffer, sizeof data->buffer, "%s:%s", user ? user : "",
                 password ? password : "");
  char* encoded = nullptr;
  std::size_t length =
      Plix_base64_encode(data, data->buffer, std::strlen(data->buffer), &encoded);
  plix::CPtr<char> owned(encoded);
  if (!length || !encoded) return PLIXE_NO_MEMORY;
  char* built = plix_maprintf("%sAuthorization: Basic %s\r\n", proxy ? "Proxy-" : "",
                              encoded);
  if (!built) return PLIXE_NO_MEMORY;
  Plix_cfree(*line);
  *line = built;
  return PLIXE_OK;
}

// Produces the line of one side for its picked method into *line.
PLIXcode output_auth_headers(Connection* conn, AuthState* auth, const char* method,
                             const char* path, bool proxy, char** line) {
  EasyHandle* data = conn->owner;
  const char* name = nullptr;
  PLIXcode result = PLIXE_OK;
  if (auth->picked == AUTH_NTLM) {
    name = "NTLM";
    result = Plix_output_ntlm(conn, proxy, line);
  } else if (auth->picked == AUTH_DIGEST) {
    name = "Digest";
    result = Plix_output_digest(conn, proxy, method, path, line);
  } else if (auth->picked == AUTH_BASIC) {
    if (proxy ? (conn->has_proxy_login &&
                 !has_custom_header(data, "Proxy-authorization:"))
              : (conn->has_login && !has_custom_header(data, "Authorization:"))) {
      name = "Basic";
      result = output_basic(conn, proxy, line);
    }
    auth->done = true;
  }
  if (result != PLIXE_OK) return result;
  if (name) {
    const char* user = proxy ? conn->proxy_user : conn->login_user;
    Plix_infof(data, "%s auth using %s with user '%s'\n", proxy ? "Proxy" : "Server",
               name, user ? user : "");
    auth->multipass = !auth->done;
  } else {
    auth->multipass = false;
  }
  return PLIXE_OK;
}

// The expected size of the request body, -1 when unknown.
plix_off_t expected_upload(Connection* conn, const HttpRequest* http, int kind) {
  EasyHandle* data = conn->owner;
  if (http->authneg) return 0;
  switch (kind) {
    case REQUEST_POST:
      if (data->set.postfieldsize != -1) return data->set.postfieldsize;
      if (data->set.postfields)
        return static_cast<plix_off_t>(
            std::strlen(static_cast<const char*>(data->set.postfields)));
      return -1;
    case REQUEST_PUT:
      return data->set.infilesize;
    case REQUEST_POST_FORM:
      return (data->progress.flags & PGRS_UL_SIZE_KNOWN) ? data->progress.size_ul : -1;
    default:
      return -1;
  }
}

}  // namespace

bool Plix_pick_one_auth(AuthState* state) {
  const long candidates = state->avail & state->want;
  state->avail = 0;
  for (long method : kPreference) {
    if (candidates & method) {
      state->picked = method;
      return true;
    }
  }
  state->picked = AUTH_PICKNONE;
  return false;
}

PLIXcode Plix_http_output_auth(Connection* conn, const char* method, const char* path,
                               bool for_tunnel, char** host_line, char** proxy_line) {
  EasyHandle* data = conn->owner;
  AuthState* host = &data->authhost;
  AuthState* proxy = &data->authproxy;
  if (!(conn->via_http_proxy && conn->has_proxy_login) && !conn->has_login) {
    host->done = true;
    proxy->done = true;
    return PLIXE_OK;
  }
  for (AuthState* side : {host, proxy})
    if (side->want && !side->picked) side->picked = side->want;

  if (conn->via_http_proxy && conn->tunnel == for_tunnel) {
    PLIXcode result = output_auth_headers(conn, proxy, method, path, true, proxy_line);
    if (result != PLIXE_OK) return result;
  } else {
    proxy->done = true;
  }
  // A CONNECT request carries no host line: the host side is produced for
  // the request that goes through the tunnel (a line made here would only
  // spend a Digest nonce count and report a login that is never sent).
  if (for_tunnel) return PLIXE_OK;

  // The connection set-up leaves a login only where it belongs: within the
  // scope (scheme, host, port) of the transfer's credentials, from netrc
  // for this host, or written in this very URL. Besides, credentials go to
  // the host of the first request only, unless the application allows
  // otherwise or they came from netrc or the URL for this host.
  const HttpRequest* http = Plix_http_request(data);
  const char* first_host = http ? http->first_host : nullptr;
  if (conn->has_login &&
      (!data->this_is_a_follow || conn->netrc_used || conn->login_in_url ||
       !first_host || data->set.unrestricted_auth ||
       Plix_raw_equal(first_host, conn->target.name)))
    return output_auth_headers(conn, host, method, path, false, host_line);
  host->done = true;
  return PLIXE_OK;
}

PLIXcode Plix_http_input_auth(Connection* conn, int httpcode, const char* header) {
  EasyHandle* data = conn->owner;
  const bool proxy = httpcode == 407;
  AuthState* auth = proxy ? &data->authproxy : &data->authhost;
  long* info = proxy ? &data->info.proxyauthavail : &data->info.httpauthavail;
  const char* start = header + std::strlen(proxy ? "Proxy-authenticate:" : "WWW-Authenticate:");
  // The line is at least as long as the name the header table matched.
  while (*start && is_space(*start)) ++start;

  if (Plix_raw_nequal(start, "NTLM", 4)) {
    *info |= AUTH_NTLM;
    auth->avail |= AUTH_NTLM;
    if (auth->picked == AUTH_NTLM) {
      // As for Digest below, lack of memory ends the transfer.
      const NtlmInput ntlm = Plix_input_ntlm(conn, proxy, start);
      if (ntlm == NTLM_RESULT_NO_MEMORY) return PLIXE_NO_MEMORY;
      if (ntlm == NTLM_RESULT_BAD) {
        Plix_infof(data, "Authentication problem. Ignoring this.\n");
        data->authproblem = true;
      } else {
        data->authproblem = false;
      }
    }
  } else if (Plix_raw_nequal(start, "Digest", 6)) {
    if (auth->avail & AUTH_DIGEST) {
      Plix_infof(data, "Ignoring duplicate digest auth header.\n");
    } else {
      *info |= AUTH_DIGEST;
      auth->avail |= AUTH_DIGEST;
      // Kept even when Digest is not picked: it may be chosen next. Lack
      // of memory is no authentication problem: it ends the transfer.
      const DigestInput digest = Plix_input_digest(conn, proxy, start);
      if (digest == DIGEST_NO_MEMORY) return PLIXE_NO_MEMORY;
      if (digest != DIGEST_FINE) {
        Plix_infof(data, "Authentication problem. Ignoring this.\n");
        data->authproblem = true;
      }
    }
  } else if (Plix_raw_nequal(start, "Basic", 5)) {
    *info |= AUTH_BASIC;
    auth->avail |= AUTH_BASIC;
    if (auth->picked == AUTH_BASIC) {
      // The credentials that were sent have been refused.
      auth->avail = 0;
      Plix_infof(data, "Authentication problem. Ignoring this.\n");
      data->authproblem = true;
    }
  }
  return PLIXE_OK;
}

PLIXcode Plix_http_auth_act(Connection* conn) {
  EasyHandle* data = conn->owner;
  const int code = data->req.httpcode;
  if (code >= 100 && code <= 199) return PLIXE_OK;
  if (data->authproblem)
    return data->set.http_fail_on_error ? PLIXE_HTTP_ERROR_STATUS : PLIXE_OK;

  const HttpRequest* http = Plix_http_request(data);
  const bool authneg = http && http->authneg;
  bool pick_host = false, pick_proxy = false;
  if (conn->has_login && (code == 401 || (authneg && code < 300))) {
    pick_host = Plix_pick_one_auth(&data->authhost);
    if (!pick_host) data->authproblem = true;
  }
  if (conn->has_proxy_login && (code == 407 || (authneg && code < 300))) {
    pick_proxy = Plix_pick_one_auth(&data->authproxy);
    if (!pick_proxy) data->authproblem = true;
  }

  const int kind = effective_kind(conn);
  if (!pick_host && !pick_proxy) {
    data->authrounds = 0;
  } else if (++data->authrounds > kMaxAuthRounds) {
    Plix_failf(data, "Authentication not done after %d rounds, giving up",
               kMaxAuthRounds);
    return PLIXE_LOGIN_REFUSED;
  }
  if (pick_host || pick_proxy) {
    char* again = plix::dup_text(data->url);
    if (!again) return PLIXE_NO_MEMORY;
    Plix_cfree(data->req.newurl);
    data->req.newurl = again;
    if (!is_get_or_head(kind) && !conn->rewind_after_send) {
      PLIXcode result = Plix_http_perhapsrewind(conn);
      if (result != PLIXE_OK) return result;
    }
  } else if (code < 300 && !data->authhost.done && authneg && !is_get_or_head(kind)) {
    // The zero-length probe passed without a challenge: the real request
    // with its body follows.
    char* again = plix::dup_text(data->url);
    if (!again) return PLIXE_NO_MEMORY;
    Plix_cfree(data->req.newurl);
    data->req.newurl = again;
    data->authhost.done = true;
  }
  if (Plix_http_should_fail(conn)) {
    Plix_failf(data, "The requested URL returned error: %d", code);
    return PLIXE_HTTP_ERROR_STATUS;
  }
  return PLIXE_OK;
}

PLIXcode Plix_http_perhapsrewind(Connection* conn) {
  EasyHandle* data = conn->owner;
  HttpRequest* http = Plix_http_request(data);
  const int kind = effective_kind(conn);
  if (!http || !(conn->protocol_flags & SCHEME_HTTP) || is_get_or_head(kind))
    return PLIXE_OK;

  const plix_off_t sent = http->writebytecount;
  const plix_off_t expected = expected_upload(conn, http, kind);
  conn->rewind_after_send = false;

  if (expected == -1 || expected > sent) {
    if (data->authproxy.picked == AUTH_NTLM || data->authhost.picked == AUTH_NTLM) {
      const plix_off_t left = expected == -1 ? -1 : expected - sent;
      if ((left >= 0 && left < 2000) || Plix_ntlm_in_progress(conn)) {
        // Send the rest for the server to throw away; rewind afterwards.
        if (!http->authneg) conn->rewind_after_send = true;
        return PLIXE_OK;
      }
      if (conn->close_after) return PLIXE_OK;
      Plix_infof(data, "NTLM send, close instead of sending %lld bytes\n",
                 static_cast<long long>(left));
    }
    conn->close_after = true;
    data->req.size = 0;
  }
  if (sent) return Plix_readrewind(conn);
  return PLIXE_OK;
}
