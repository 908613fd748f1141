// plix_easy_getinfo: facts about the last transfer of a handle.

#include "getinfo.h"

#include <cstring>

#include "core/connect.h"
#include "easy_handle.h"
#include "http/cookie.h"
#include "share.h"
#include "support/memory.h"

namespace {

// A double holds whole numbers exactly up to 2^53, so byte counts beyond that come out rounded.
double to_double(plix_off_t value) { return static_cast<double>(value); }

}  // namespace

// The type bits of the id are checked before out is used, then the switch matches the whole id.
// Strings are handed out as the handle's own pointers, not as copies: the content type, for
// instance, moves to the spare slot in Plix_initinfo and is freed by a later one, so a caller that
// needs it longer must copy it.
PLIXcode Plix_getinfo(EasyHandle* data, int info, void* out) {
  if (!data) return PLIXE_BAD_ARGUMENT;
  int type = info & PLIXINFO_TYPEMASK;
  if (!out || (type != PLIXINFO_STRING && type != PLIXINFO_LONG &&
               type != PLIXINFO_DOUBLE && type != PLIXINFO_SLIST))
    return PLIXE_BAD_ARGUMENT;

  // Three views of one address. The casts touch nothing; each case writes through the view that
  // fits its value.
  auto* text = static_cast<const char**>(out);
  auto* number = static_cast<long*>(out);
  auto* real = static_cast<double*>(out);
  const ProgressState& p = data->progress;
  const TransferInfo& in = data->info;

  switch (info) {
    // An unset URL reads as an empty string, while other strings may be stored as null, such as
    // the content type of a response that sent none.
    case PLIXINFO_URL_EFFECTIVE: *text = data->url ? data->url : ""; break;
    case PLIXINFO_HTTP_CODE: *number = in.httpcode; break;
    case PLIXINFO_HTTP_CONNECT: *number = in.httpproxycode; break;
    case PLIXINFO_FILETIME: *number = in.filetime; break;
    case PLIXINFO_SIZE_HEADER: *number = static_cast<long>(in.header_size); break;
    case PLIXINFO_SIZE_REQUEST: *number = static_cast<long>(in.request_size); break;
    case PLIXINFO_TIME_TOTAL: *real = p.timespent; break;
    case PLIXINFO_TIME_NAMELOOKUP: *real = p.t_nslookup; break;
    case PLIXINFO_TIME_CONNECT: *real = p.t_connect; break;
    case PLIXINFO_TIME_APPCONNECT: *real = p.t_appconnect; break;
    case PLIXINFO_TIME_PRETRANSFER: *real = p.t_pretransfer; break;
    case PLIXINFO_TIME_STARTTRANSFER: *real = p.t_starttransfer; break;
    case PLIXINFO_TIME_REDIRECT: *real = p.t_redirect; break;
    case PLIXINFO_SIZE_UPLOAD: *real = to_double(p.uploaded); break;
    // The body as the application got it: decoded when it was.
    case PLIXINFO_SIZE_DOWNLOAD:
      *real = to_double(Plix_unencode_size(data, p.downloaded));
      break;
    case PLIXINFO_SPEED_DOWNLOAD: *real = p.dlspeed; break;
    case PLIXINFO_SPEED_UPLOAD: *real = p.ulspeed; break;
    // A size of zero or less is reported as -1, so 0 does not come out of this id or the upload
    // one below.
    case PLIXINFO_CONTENT_LENGTH_DOWNLOAD:
      *real = p.size_dl > 0 ? to_double(p.size_dl) : -1;
      break;
    case PLIXINFO_CONTENT_LENGTH_UPLOAD:
      *real = p.size_ul > 0 ? to_double(p.size_ul) : -1;
      break;
    case PLIXINFO_SSL_VERIFY_RESULT: *number = data->ssl_config.certverifyresult; break;
    case PLIXINFO_CONTENT_TYPE: *text = in.contenttype; break;
    case PLIXINFO_NUM_REDIRECTS: *number = data->followlocation; break;
    case PLIXINFO_USER_POINTER:
      *static_cast<void**>(out) = data->set.private_data;
      break;
    case PLIXINFO_HOST_AUTH_OFFERED: *number = in.httpauthavail; break;
    case PLIXINFO_PROXY_AUTH_OFFERED: *number = in.proxyauthavail; break;
    case PLIXINFO_OS_ERRNO: *number = in.last_os_errno; break;
    case PLIXINFO_NUM_CONNECTS: *number = in.numconnects; break;
    case PLIXINFO_SSL_ENGINES:
      *static_cast<plix_slist**>(out) = Plix_ssl_engines_list();
      break;
    case PLIXINFO_COOKIE_LIST:
      // The lock spans the whole copying of the list, so that a handle sharing these cookies
      // cannot change them halfway through.
      Plix_share_lock(data, PLIX_LOCK_DATA_COOKIE, PLIX_LOCK_ACCESS_SINGLE);
      *static_cast<plix_slist**>(out) = Plix_cookie_list(data);
      Plix_share_unlock(data, PLIX_LOCK_DATA_COOKIE);
      break;
    // Hands out the address of a record inside the handle, which is valid no longer than the
    // handle itself.
    case PLIXINFO_CERT_CHAIN:
      *static_cast<struct plix_certinfo**>(out) = &data->certs;
      break;
    case PLIXINFO_LAST_SOCKET: {
      plix_socket_t sock;
      Plix_getconnectinfo(data, &sock, nullptr);
      *number = sock;
      break;
    }
    case PLIXINFO_FTP_ENTRY_PATH: *text = data->ftp_entry_path; break;
    case PLIXINFO_REDIRECT_URL: *text = data->redirect_record; break;
    case PLIXINFO_PRIMARY_IP: *text = in.ip; break;
    case PLIXINFO_CONDITION_UNMET: *number = in.timecond ? 1 : 0; break;
    // 10, 11 or 20 for the last response's HTTP/1.0, 1.1 or 2; 0 for none.
    case PLIXINFO_HTTP_VERSION: *number = in.httpversion; break;
    // Reached by ids whose type bits are valid but whose number is unknown; out is left unwritten.
    default:
      return PLIXE_BAD_ARGUMENT;
  }
  return PLIXE_OK;
}

// Clears just the fields named here. Others that Plix_getinfo reads, such as the proxy's response
// code, the offered authentication, the last OS error and the IP address, keep their values
// through this call.
void Plix_initinfo(EasyHandle* data) {
  ProgressState& p = data->progress;
  p.t_nslookup = p.t_connect = p.t_pretransfer = p.t_starttransfer = 0;
  // A handshake of an earlier transfer on the handle is not this one's.
  p.t_appconnect = 0;
  p.timespent = p.t_redirect = 0;
  TransferInfo& info = data->info;
  info.httpcode = 0;
  info.httpversion = 0;
  // 0 would be a valid time, so -1 stands for a time that is not known.
  info.filetime = -1;
  if (info.contenttype) {
    // Kept: the next response's Content-Type is often the same length.
    Plix_cfree(data->spare_contenttype);
    // Ownership moves to the spare slot. The old spare has to be freed first or it would leak, and
    // contenttype has to be cleared afterwards or two fields would own one string.
    data->spare_contenttype = info.contenttype;
    // The room includes the NUL: "text/html" has 9 characters and gives 10.
    data->spare_contenttype_room = std::strlen(info.contenttype) + 1;
    info.contenttype = nullptr;
  }
  info.header_size = 0;
  info.request_size = 0;
  info.numconnects = 0;
}
