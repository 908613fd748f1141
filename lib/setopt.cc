// The option store: every option id, its effect on the option block and
// the defaults of a new handle.

#include "setopt.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "core/conncache.h"
#include "core/hostip.h"
#include "core/sendf.h"
#include "easy_handle.h"
#include "http/cookie.h"
#include "share.h"
#include "support/memory.h"

namespace {

// Seconds as the milliseconds the time limits are kept in. A value too
// large to convert stays the largest (a limit never reached), not a
// product that wrapped around.
long seconds_to_ms(long seconds) {
  // The builtin multiplies as if with unlimited range and reports whether the result fits a long,
  // so the overflow is caught without a signed multiplication that would be undefined. 30 seconds
  // gives 30000; with a 32-bit long, 3000000 seconds would need 3000000000 and gives LONG_MAX
  // instead.
  long ms = 0;
  if (__builtin_mul_overflow(seconds, 1000L, &ms))
    return seconds < 0 ? LONG_MIN : LONG_MAX;
  return ms;
}

// 4294967295, the largest value of an unsigned 32-bit integer. Sizes up to this limit survive the
// cast to std::size_t in copy_post_fields even where std::size_t has only 32 bits.
constexpr plix_off_t kMaxPostCopy = 0xffffffffLL;

// Option ids lie in ranges by argument type: numbers lowest, then object pointers, function
// pointers and offsets. Each of these three tests checks only the upper bound of its range, so
// they give the right type only when asked in this order; is_pointer_id is also true for a number
// id.
bool is_long_id(int id) { return id < PLIXOPTTYPE_OBJECTPOINT; }
bool is_pointer_id(int id) { return id < PLIXOPTTYPE_FUNCTIONPOINT; }
bool is_function_id(int id) { return id < PLIXOPTTYPE_OFF_T; }

// Replaces the current URL (or referer) by the option copy, freeing a
// library-allocated previous value.
PLIXcode set_current_text(char** current, bool* allocated, char** slot,
                          const char* text) {
  // A value allocated elsewhere is owned by *current itself and has to be freed here. Otherwise
  // *current is only an alias of the slot, which Plix_setstropt frees, and freeing it here too
  // would be a double free.
  if (*allocated) {
    Plix_cfree(*current);
    *allocated = false;
  }
  // The alias is renewed whatever the result is: when the copy fails the slot is null, so *current
  // becomes null as well and does not keep pointing at the freed text.
  PLIXcode result = Plix_setstropt(slot, text);
  *current = *slot;
  return result;
}

// Splits "user:password" into the two slots. Without a colon only the user
// name is replaced; null frees both.
PLIXcode set_user_password(char** user_slot, char** password_slot,
                           const char* text) {
  // Clearing a slot can not fail, so the two results need no check.
  if (!text) {
    Plix_setstropt(user_slot, nullptr);
    Plix_setstropt(password_slot, nullptr);
    return PLIXE_OK;
  }
  // The first colon separates the parts, so a password may contain colons but a user name given
  // this way may not: "joe:a:b" gives user "joe" and password "a:b".
  const char* colon = std::strchr(text, ':');
  if (!colon) return Plix_setstropt(user_slot, text);
  // Both copies are made before either slot is touched. When memory runs out the old name and
  // password stay in place as a matching pair, and the half that was already copied is freed.
  char* user = plix::dup_bytes(text, static_cast<std::size_t>(colon - text));
  if (!user) return PLIXE_NO_MEMORY;
  char* password = plix::dup_text(colon + 1);
  if (!password) {
    Plix_cfree(user);
    return PLIXE_NO_MEMORY;
  }
  Plix_cfree(*user_slot);
  *user_slot = user;
  Plix_cfree(*password_slot);
  *password_slot = password;
  return PLIXE_OK;
}

// Applies an authentication mask: the old-browser Digest bit becomes Digest
// with a flag, GSS-Negotiate is not built and is dropped.
PLIXcode set_auth_mask(long* mask, bool* digest_ie, long value) {
  // The flag has to be read before the next line swaps its bit for the plain Digest bit. From then
  // on the mask holds just AUTH_DIGEST, and the difference lives in *digest_ie.
  bool ie = (value & AUTH_DIGEST_IE) != 0;
  if (ie) value = (value & ~AUTH_DIGEST_IE) | AUTH_DIGEST;
  value &= ~AUTH_GSSNEGOTIATE;
  // With no method left the request is refused and the earlier mask and flag stay as they were.
  // This happens for a value of 0 and also for one that held nothing but AUTH_GSSNEGOTIATE.
  if (!value) return PLIXE_INIT_FAILED;
  *digest_ie = ie;
  *mask = value;
  return PLIXE_OK;
}

// Stores a copy of POST data; with a known size that many bytes.
PLIXcode copy_post_fields(UserDefined& set, const char* data) {
  char** slot = &set.str[STRING_COPYPOSTFIELDS];
  // A size of -1 means that none was given, so the data is taken as text and copied up to its
  // terminating zero. Null data takes the same path whatever the size: it frees the old copy,
  // leaves postfields null and does not change the request method.
  if (!data || set.postfieldsize == -1) {
    PLIXcode result = Plix_setstropt(slot, data);
    set.postfields = *slot;
    if (data) set.httpreq = REQUEST_POST;
    return result;
  }
  // Only -1 stands for an unknown size; other negative values are refused here, before the cast
  // could turn them into huge unsigned ones.
  if (set.postfieldsize < 0 || set.postfieldsize > kMaxPostCopy)
    return PLIXE_NO_MEMORY;
  std::size_t size = static_cast<std::size_t>(set.postfieldsize);
  // malloc(0) may return null, which would look like a failure, so an empty body still gets one
  // byte. The copy has no terminating zero and must be read by postfieldsize, not as text.
  char* copy = static_cast<char*>(Plix_cmalloc(size ? size : 1));
  if (!copy) return PLIXE_NO_MEMORY;
  if (size) std::memcpy(copy, data, size);
  // The old copy is released only after the new one is filled, so a failed allocation leaves the
  // previous POST data usable.
  Plix_cfree(*slot);
  *slot = copy;
  set.postfields = copy;
  set.httpreq = REQUEST_POST;
  return PLIXE_OK;
}

// Keeps the rule that a sized library copy holds at least postfieldsize bytes, which Plix_dupset
// relies on when it copies that many. A copy of 10 bytes survives a change to 5 but is dropped by
// a change to 20. A text copied while the size was -1 is dropped by any size from 0 up, so the
// size has to be set before PLIXOPT_POSTFIELDS_COPY. Data that the application owns is left alone.
void set_post_field_size(UserDefined& set, plix_off_t size) {
  char** copy = &set.str[STRING_COPYPOSTFIELDS];
  if (size > set.postfieldsize && *copy && set.postfields == *copy) {
    // The copy would be too short for the new size.
    Plix_cfree(*copy);
    *copy = nullptr;
    set.postfields = nullptr;
  }
  set.postfieldsize = size;
}

}  // namespace

// The stream is cast to FILE* unchecked, so while this callback is in use the value of
// PLIXOPT_WRITEDATA must be a FILE*. The result counts whole items and equals the number of bytes
// only when size is 1.
std::size_t Plix_default_fwrite(char* data, std::size_t size,
                                std::size_t count, void* stream) {
  return std::fwrite(data, size, count, static_cast<FILE*>(stream));
}

// The reading counterpart, with the same demand on PLIXOPT_READDATA. A short count can mean end of
// file or an error; fread does not tell which.
std::size_t Plix_default_fread(char* buffer, std::size_t size,
                               std::size_t count, void* stream) {
  return std::fread(buffer, size, count, static_cast<FILE*>(stream));
}

// Makes the slot own a private copy of the text, so the caller may release its own afterwards. The
// old value is freed before the new one is read, so text must not point into the slot. On failure
// the slot is null and the old value is gone; null text just clears it.
PLIXcode Plix_setstropt(char** slot, const char* text) {
  Plix_cfree(*slot);
  *slot = nullptr;
  if (!text) return PLIXE_OK;
  *slot = plix::dup_text(text);
  return *slot ? PLIXE_OK : PLIXE_NO_MEMORY;
}

// Fetches one variadic argument with the type that belongs to the id's range, and sets only that
// member of the result. va_arg can not check the type: an application has to pass a real long for
// a number option, since a plain int is undefined behaviour where the two differ in size.
OptionArg Plix_option_arg(int id, va_list args) {
  OptionArg arg;
  if (is_long_id(id))
    arg.number = va_arg(args, long);
  else if (is_pointer_id(id))
    arg.pointer = va_arg(args, void*);
  else if (is_function_id(id))
    arg.function = va_arg(args, void (*)());
  else
    arg.offset = va_arg(args, plix_off_t);
  return arg;
}

// Writes just the defaults listed here. Other fields, among them the text slots, keep what the
// block held before, so it must arrive zeroed: Plix_setstropt frees a slot's old pointer and would
// otherwise free garbage.
PLIXcode Plix_init_userdefined(UserDefined* set) {
  set->err = stderr;
  set->out = stdout;
  set->in = stdin;
  set->fwrite_func = Plix_default_fwrite;
  set->fread_func = Plix_default_fread;
  set->proxyport = 1080;
  set->httpauth = AUTH_BASIC;
  set->proxyauth = AUTH_BASIC;
  set->maxredirs = -1;
  // Marks the size as not given, which makes copy_post_fields treat its data as zero-terminated
  // text.
  set->postfieldsize = -1;
  set->infilesize = -1;
  set->httpreq = REQUEST_GET;
  set->ssl_verifypeer = 1;
  set->ssl_verifyhost = 2;
  set->max_ssl_sessions = 5;
  set->ssl_sessionid = true;
  set->ftp_filemethod = PLIXFTPMETHOD_MULTICWD;
  set->hide_progress = true;
  set->proxytype = PLIXPROXY_HTTP;
  set->dns_cache_timeout = 60;
  set->ftp_use_epsv = true;
  set->ftp_use_eprt = true;
  // Octal permission bits: 0644 lets the owner write and everybody read, and 0755 adds the execute
  // bit that is needed to enter a directory.
  set->new_file_perms = 0644;
  set->new_directory_perms = 0755;
  set->allowed_protocols = PLIXPROTO_ALL;
  // Redirects start with a narrower mask than first requests, because their target is picked by
  // the server: the bit for local files is cleared along with 0x10.
  set->redir_protocols =
      PLIXPROTO_ALL & ~(PLIXPROTO_FILE | 0x10);  // 0xfbef
  return PLIXE_OK;
}

// Copies the whole block by value and then gives the destination its own texts. Lists, callback
// data and other application pointers are still shared by both handles afterwards. Only the option
// block is filled: the url and referer pointers of dst are not set here. After a failure the slots
// copied so far belong to dst and can be released with Plix_freeset.
PLIXcode Plix_dupset(EasyHandle* dst, const EasyHandle* src) {
  dst->set = src->set;
  // The texts are the source's until copied: clear them first so that a
  // failed copy never leaves a pointer shared by two handles.
  for (char*& slot : dst->set.str) slot = nullptr;
  for (int i = 0; i < STRING_LAST; ++i) {
    const char* text = src->set.str[i];
    if (!text) continue;
    // Such a copy may contain zero bytes and has no terminator, so Plix_setstropt would cut it
    // short or read past its end.
    if (i == STRING_COPYPOSTFIELDS && src->set.postfields == text &&
        src->set.postfieldsize != -1) {
      // POST data copied with a size is bytes, not text: copy that many.
      std::size_t size = static_cast<std::size_t>(src->set.postfieldsize);
      char* copy = static_cast<char*>(Plix_cmalloc(size ? size : 1));
      if (!copy) return PLIXE_NO_MEMORY;
      if (size) std::memcpy(copy, text, size);
      dst->set.str[i] = copy;
      continue;
    }
    if (Plix_setstropt(&dst->set.str[i], text) != PLIXE_OK)
      return PLIXE_NO_MEMORY;
  }
  // POST data copied by the library points at the destination's own copy.
  if (src->set.postfields &&
      src->set.postfields == src->set.str[STRING_COPYPOSTFIELDS])
    dst->set.postfields = dst->set.str[STRING_COPYPOSTFIELDS];
  return PLIXE_OK;
}

// Frees the texts alone; lists and other pointers in the block belong to the application. The url
// and referer of the handle may be aliases of two of these slots (see set_current_text) and must
// not be read afterwards. Nulling the slots keeps a later Plix_setstropt from freeing them again.
void Plix_freeset(EasyHandle* data) {
  for (char*& slot : data->set.str) {
    Plix_cfree(slot);
    slot = nullptr;
  }
}

// Applies one option to the handle. Cases that only store a value break and end in PLIXE_OK, while
// those that copy, check or act at once return their own result. The argument must come from
// Plix_option_arg with the same id, since each case reads just the member that fits its range.
PLIXcode Plix_setopt(EasyHandle* data, int id, OptionArg arg) {
  UserDefined& set = data->set;
  const long n = arg.number;
  // False for every id outside the number range, where the number member was not the one set.
  const bool on = is_long_id(id) && n != 0;
  const char* text = static_cast<const char*>(arg.pointer);
  char** str = set.str;

  switch (id) {
    // ---- numbers and flags ----
    case PLIXOPT_REMOTE_PORT: set.use_port = n; break;
    // The variants in seconds and in milliseconds write the same field, so the later call wins: 30
    // seconds followed by 1500 milliseconds leaves a limit of 1500.
    case PLIXOPT_TIMEOUT: set.timeout = seconds_to_ms(n); break;
    case PLIXOPT_TIMEOUT_MILLIS: set.timeout = n; break;
    case PLIXOPT_CONNECTTIMEOUT: set.connecttimeout = seconds_to_ms(n); break;
    case PLIXOPT_CONNECTTIMEOUT_MILLIS: set.connecttimeout = n; break;
    case PLIXOPT_FTP_REPLY_TIMEOUT:
      set.ftp_response_timeout = seconds_to_ms(n);
      break;
    // Shares its field with PLIXOPT_INFILESIZE_LARGE. The offset variants near the end exist
    // because a long can have just 32 bits, too few for files of 2 GB and more.
    case PLIXOPT_INFILESIZE_LONG: set.infilesize = n; break;
    case PLIXOPT_LOW_SPEED_LIMIT: set.low_speed_limit = n; break;
    case PLIXOPT_LOW_SPEED_TIME: set.low_speed_time = n; break;
    case PLIXOPT_RESUME_FROM_LONG: set.set_resume_from = n; break;
    case PLIXOPT_CRLF: set.crlf = on; break;
    case PLIXOPT_SSLVERSION: set.ssl_version = n; break;
    case PLIXOPT_TIMECONDITION: set.timecondition = n; break;
    case PLIXOPT_TIMEVALUE: set.timevalue = n; break;
    case PLIXOPT_VERBOSE: set.verbose = on; break;
    case PLIXOPT_HEADER: set.include_header = on; break;
    case PLIXOPT_NOPROGRESS:
      // The setting is kept twice, in the option block and as a bit of the progress flags, and
      // both have to change together.
      set.hide_progress = on;
      if (on)
        data->progress.flags |= PGRS_HIDE;
      else
        data->progress.flags &= ~PGRS_HIDE;
      break;
    case PLIXOPT_NOBODY:
      set.opt_no_body = on;
      break;
    case PLIXOPT_FAILONERROR: set.http_fail_on_error = on; break;
    case PLIXOPT_UPLOAD:
    case PLIXOPT_DO_PUT:
      // Both ids have the same effect. Turning either off selects GET, whatever method was in
      // force before; turning it on also cancels an earlier PLIXOPT_NOBODY.
      set.upload = on;
      if (on) {
        set.httpreq = REQUEST_PUT;
        set.opt_no_body = false;
      } else {
        set.httpreq = REQUEST_GET;
      }
      break;
    case PLIXOPT_DO_POST:
      if (on) {
        set.httpreq = REQUEST_POST;
        set.opt_no_body = false;
      } else {
        set.httpreq = REQUEST_GET;
      }
      break;
    case PLIXOPT_DO_GET:
      // Zero changes nothing, unlike for POST and PUT: there is no other method that "not GET"
      // could select.
      if (on) {
        set.httpreq = REQUEST_GET;
        set.upload = false;
        set.opt_no_body = false;
      }
      break;
    case PLIXOPT_DIRLISTONLY: set.ftp_list_only = on; break;
    case PLIXOPT_APPEND: set.ftp_append = on; break;
    case PLIXOPT_NETRC: set.netrc = n; break;
    case PLIXOPT_FOLLOWLOCATION: set.http_follow_location = on; break;
    case PLIXOPT_TRANSFERTEXT: set.prefer_ascii = on; break;
    case PLIXOPT_AUTOREFERER: set.http_auto_referer = on; break;
    case PLIXOPT_DEFAULT_PROXY_PORT: set.proxyport = n; break;
    // Goes through the helper because a larger size can make the library's copy of the POST data
    // unusable.
    case PLIXOPT_POSTFIELDSIZE_LONG: set_post_field_size(set, n); break;
    case PLIXOPT_HTTPPROXYTUNNEL: set.tunnel_thru_httpproxy = on; break;
    case PLIXOPT_SSL_VERIFYPEER: set.ssl_verifypeer = n; break;
    case PLIXOPT_MAXREDIRS: set.maxredirs = n; break;
    case PLIXOPT_FILETIME: set.get_filetime = on; break;
    case PLIXOPT_CONNECTION_CACHE_SIZE:
      // Takes effect on the connection cache right away instead of being stored in the option
      // block.
      return Plix_ch_connc(data, data->connc, n);
    case PLIXOPT_NEW_CONNECTION: set.reuse_fresh = on; break;
    case PLIXOPT_NO_CONNECTION_REUSE: set.reuse_forbid = on; break;
    case PLIXOPT_SSL_VERIFYHOST: set.ssl_verifyhost = n; break;
    case PLIXOPT_HTTP_VERSION: set.httpversion = n; break;
    case PLIXOPT_FTP_USE_EPSV: set.ftp_use_epsv = on; break;
    case PLIXOPT_FTP_USE_EPRT: set.ftp_use_eprt = on; break;
    case PLIXOPT_SSLENGINE_DEFAULT: return Plix_ssl_set_engine_default(data);
    case PLIXOPT_GLOBAL_DNS_CACHE: set.global_dns_cache = on; break;
    case PLIXOPT_DNS_ENTRY_LIFETIME: set.dns_cache_timeout = n; break;
    case PLIXOPT_COOKIESESSION: set.cookiesession = on; break;
    case PLIXOPT_BUFFERSIZE:
      // Sizes outside 1 to 16383 are stored as 0, not moved to the nearest limit: 16383 is kept,
      // 16384 becomes 0.
      set.buffer_size = (n > 16383 || n < 1) ? 0 : n;
      break;
    case PLIXOPT_NO_SIGNALS: set.no_signal = on; break;
    case PLIXOPT_PROXYTYPE: set.proxytype = n; break;
    case PLIXOPT_UNRESTRICTED_AUTH: set.unrestricted_auth = on; break;
    case PLIXOPT_HTTPAUTH:
      // The helper may refuse the mask, so its result is returned instead of the common PLIXE_OK.
      return set_auth_mask(&set.httpauth, &set.host_digest_ie, n);
    case PLIXOPT_PROXYAUTH:
      return set_auth_mask(&set.proxyauth, &set.proxy_digest_ie, n);
    case PLIXOPT_FTP_CREATE_MISSING_DIRS: set.ftp_create_missing_dirs = n; break;
    case PLIXOPT_IPRESOLVE: set.ipver = n; break;
    case PLIXOPT_MAXFILESIZE_LONG: set.max_filesize = n; break;
    case PLIXOPT_USE_SSL: set.use_ssl = n; break;
    case PLIXOPT_TCP_NODELAY: set.tcp_nodelay = on; break;
    case PLIXOPT_FTPSSLAUTH: set.ftpsslauth = n; break;
    case PLIXOPT_IGNORE_CONTENT_LENGTH: set.ignorecl = on; break;
    case PLIXOPT_FTP_SKIP_PASV_IP: set.ftp_skip_ip = on; break;
    case PLIXOPT_FTP_FILEMETHOD: set.ftp_filemethod = n; break;
    case PLIXOPT_LOCALPORT: set.localport = n & 0xffff; break;
    case PLIXOPT_LOCALPORTRANGE: set.localportrange = n; break;
    case PLIXOPT_JUST_CONNECT: set.connect_only = on; break;
    case PLIXOPT_SSL_SESSIONID_CACHE: set.ssl_sessionid = on; break;
    case PLIXOPT_FTP_SSL_CCC: set.ftp_ccc = n; break;
    // The option says whether to decode but the field says whether to skip decoding, hence the
    // negation here and in the next case. A zeroed block therefore means that decoding is on.
    case PLIXOPT_HTTP_TRANSFER_DECODING: set.http_te_skip = !on; break;
    case PLIXOPT_HTTP_CONTENT_DECODING: set.http_ce_skip = !on; break;
    case PLIXOPT_CREATED_FILE_MODE: set.new_file_perms = n; break;
    case PLIXOPT_CREATED_DIR_MODE: set.new_directory_perms = n; break;
    case PLIXOPT_POSTREDIR:
      // Each call sets both flags, so passing only the 301 bit also turns the 302 behaviour off.
      // Other bits are ignored.
      set.post301 = (n & PLIX_REDIR_POST_301) != 0;
      set.post302 = (n & PLIX_REDIR_POST_302) != 0;
      break;
    case PLIXOPT_PROXY_TYPECODE:
      // The check comes before the assignment, so a refused value leaves the earlier mode in
      // force.
      if (n != 0 && n != 1) return PLIXE_INIT_FAILED;
      set.proxy_transfer_mode = n;
      break;
    case PLIXOPT_IPV6_SCOPE: set.scope = n; break;
    case PLIXOPT_COLLECT_CERT_CHAIN: set.ssl_certinfo = on; break;
    case PLIXOPT_TFTP_BLOCK_SIZE: set.tftp_blksize = n; break;
    // Only the low 16 bits are kept, so -1 for "everything" is stored as 0xffff. The two masks are
    // independent: narrowing this one does not narrow the one for redirects.
    case PLIXOPT_ALLOWED_SCHEMES: set.allowed_protocols = n & 0xffff; break;
    case PLIXOPT_REDIRECT_SCHEMES: set.redir_protocols = n & 0xffff; break;

    // ---- texts ----
    case PLIXOPT_URL:
      // data->url is the pointer in use and the slot is the owner of the copy; the helper keeps
      // the two in step.
      return set_current_text(&data->url, &data->url_alloc,
                              &str[STRING_SET_URL], text);
    case PLIXOPT_REFERER:
      return set_current_text(&data->referer, &data->referer_alloc,
                              &str[STRING_SET_REFERER], text);
    case PLIXOPT_PROXY: return Plix_setstropt(&str[STRING_PROXY], text);
    case PLIXOPT_USERPWD:
      return set_user_password(&str[STRING_USERNAME], &str[STRING_PASSWORD],
                               text);
    case PLIXOPT_PROXYUSERPWD:
      return set_user_password(&str[STRING_PROXYUSERNAME],
                               &str[STRING_PROXYPASSWORD], text);
    // Stores the text whole, without looking for a colon, so this is the way to set a user name
    // that contains one. The password is not touched.
    case PLIXOPT_LOGIN_NAME: return Plix_setstropt(&str[STRING_USERNAME], text);
    case PLIXOPT_LOGIN_PASSWORD:
      return Plix_setstropt(&str[STRING_PASSWORD], text);
    case PLIXOPT_PROXY_LOGIN_NAME:
      return Plix_setstropt(&str[STRING_PROXYUSERNAME], text);
    case PLIXOPT_PROXY_LOGIN_PASSWORD:
      return Plix_setstropt(&str[STRING_PROXYPASSWORD], text);
    case PLIXOPT_RANGE: return Plix_setstropt(&str[STRING_SET_RANGE], text);
    case PLIXOPT_FTPPORT:
      // The flag records whether a text was given; null switches the feature off and clears the
      // slot.
      set.ftp_use_port = text != nullptr;
      return Plix_setstropt(&str[STRING_FTPPORT], text);
    case PLIXOPT_USERAGENT: return Plix_setstropt(&str[STRING_USERAGENT], text);
    case PLIXOPT_COOKIE: return Plix_setstropt(&str[STRING_COOKIE], text);
    case PLIXOPT_SSLCERT: return Plix_setstropt(&str[STRING_CERT], text);
    case PLIXOPT_KEYPASSWD: return Plix_setstropt(&str[STRING_KEY_PASSWD], text);
    case PLIXOPT_CUSTOMREQUEST:
      return Plix_setstropt(&str[STRING_CUSTOMREQUEST], text);
    case PLIXOPT_INTERFACE: return Plix_setstropt(&str[STRING_DEVICE], text);
    case PLIXOPT_KRBLEVEL:
      set.krb = text != nullptr;
      return Plix_setstropt(&str[STRING_KRB_LEVEL], text);
    case PLIXOPT_CAINFO: return Plix_setstropt(&str[STRING_SSL_CAFILE], text);
    case PLIXOPT_CAPATH: return Plix_setstropt(&str[STRING_SSL_CAPATH], text);
    case PLIXOPT_RANDOM_FILE:
      return Plix_setstropt(&str[STRING_SSL_RANDOM_FILE], text);
    case PLIXOPT_EGDSOCKET:
      return Plix_setstropt(&str[STRING_SSL_EGDSOCKET], text);
    case PLIXOPT_COOKIEJAR: {
      PLIXcode result = Plix_setstropt(&str[STRING_COOKIEJAR], text);
      // Creates the cookie store if the handle has none. An existing store is kept, so cookies
      // collected earlier are not lost by naming a jar later.
      if (result == PLIXE_OK && !data->cookies) {
        // The value of cookiesession is handed over at this moment, so PLIXOPT_COOKIESESSION has
        // to be set earlier to count for a store created here.
        data->cookies = Plix_cookie_init(data, nullptr, nullptr, set.cookiesession);
        if (!data->cookies) result = PLIXE_NO_MEMORY;
      }
      return result;
    }
    case PLIXOPT_SSL_CIPHER_LIST:
      return Plix_setstropt(&str[STRING_SSL_CIPHER_LIST], text);
    case PLIXOPT_SSLCERTTYPE: return Plix_setstropt(&str[STRING_CERT_TYPE], text);
    case PLIXOPT_SSLKEY: return Plix_setstropt(&str[STRING_KEY], text);
    case PLIXOPT_SSLKEYTYPE: return Plix_setstropt(&str[STRING_KEY_TYPE], text);
    case PLIXOPT_SSLENGINE:
      // Null and the empty text are accepted and do nothing; they do not undo an engine chosen
      // before.
      if (text && *text) return Plix_ssl_set_engine(data, text);
      break;
    case PLIXOPT_ENCODING:
      // The empty text asks for every coding this build decodes.
      if (text && !*text) {
        text = Plix_content_encodings_supported();
        // "identity" is the HTTP name for no coding at all, used when there is no list to offer.
        // Null text skips this block and clears the slot.
        if (!text) text = "identity";
      }
      return Plix_setstropt(&str[STRING_ENCODING], text);
    case PLIXOPT_NETRC_PATH: return Plix_setstropt(&str[STRING_NETRC_FILE], text);
    case PLIXOPT_FTP_ACCOUNT: return Plix_setstropt(&str[STRING_FTP_ACCOUNT], text);
    case PLIXOPT_FTP_ALTERNATIVE_TO_USER:
      return Plix_setstropt(&str[STRING_FTP_ALTERNATIVE_TO_USER], text);
    case PLIXOPT_REVOCATION_LIST_FILE:
      return Plix_setstropt(&str[STRING_SSL_CRLFILE], text);
    case PLIXOPT_ISSUER_CERT_FILE:
      return Plix_setstropt(&str[STRING_SSL_ISSUERCERT], text);
    case PLIXOPT_NOPROXY: return Plix_setstropt(&str[STRING_NOPROXY], text);
    case PLIXOPT_DNS_SERVERS:
      if (text) {
#ifdef PLIX_USE_CARES
        // The list is checked before it is stored, so a rejected one leaves the previous servers
        // in place. Null skips the check and clears the setting, which works in both kinds of
        // build.
        PLIXcode checked = Plix_resolver_check_servers(data, text);
        if (checked != PLIXE_OK) return checked;
#else
        // Only the asynchronous resolver talks to DNS servers itself.
        Plix_failf(data, "DNS servers can not be chosen in this build");
        return PLIXE_MISSING_FUNCTION;
#endif
      }
      return Plix_setstropt(&str[STRING_DNS_SERVERS], text);
    case PLIXOPT_POSTFIELDS_COPY: return copy_post_fields(set, text);
    case PLIXOPT_COOKIEFILE:
      if (text) {
        // Calls add up: each one appends another name instead of replacing the last. The result
        // goes to a local first so that a failure does not overwrite the handle's pointer to the
        // list it already has.
        plix_slist* list = plix_slist_append(data->cookie_files, text);
        if (!list) return PLIXE_NO_MEMORY;
        data->cookie_files = list;
      }
      break;
    case PLIXOPT_COOKIE_COMMAND: return Plix_cookie_command(data, text);

    // ---- pointers ----
    case PLIXOPT_WRITEDATA: set.out = arg.pointer; break;
    case PLIXOPT_READDATA: set.in = arg.pointer; break;
    case PLIXOPT_WRITEHEADER: set.writeheader = arg.pointer; break;
    // Only the address is kept, as with the other pointers in this group, so the buffer must stay
    // valid for as long as the handle may use it.
    case PLIXOPT_ERRORBUFFER: set.errorbuffer = static_cast<char*>(arg.pointer); break;
    case PLIXOPT_POSTFIELDS:
      // The data is not copied and must outlive its use. Pointing postfields at it before the
      // library's old copy is freed means the field does not refer to released memory.
      set.postfields = arg.pointer;
      Plix_setstropt(&str[STRING_COPYPOSTFIELDS], nullptr);
      set.httpreq = REQUEST_POST;
      break;
    case PLIXOPT_HTTPHEADER: set.headers = static_cast<plix_slist*>(arg.pointer); break;
    case PLIXOPT_HTTPPOST:
      set.httppost = arg.pointer;
      set.httpreq = REQUEST_POST_FORM;
      set.opt_no_body = false;
      break;
    case PLIXOPT_QUOTE: set.quote = static_cast<plix_slist*>(arg.pointer); break;
    case PLIXOPT_POSTQUOTE: set.postquote = static_cast<plix_slist*>(arg.pointer); break;
    case PLIXOPT_PREQUOTE: set.prequote = static_cast<plix_slist*>(arg.pointer); break;
    case PLIXOPT_TELNETOPTIONS:
      set.telnet_options = static_cast<plix_slist*>(arg.pointer);
      break;
    case PLIXOPT_RESOLVE: set.resolve = static_cast<plix_slist*>(arg.pointer); break;
    case PLIXOPT_STATUS_LINE_ALIASES:
      set.http200aliases = static_cast<plix_slist*>(arg.pointer);
      break;
    case PLIXOPT_STDERR:
      // Null restores the standard stream, so a FILE* is always there to write to.
      set.err = arg.pointer ? static_cast<FILE*>(arg.pointer) : stderr;
      break;
    case PLIXOPT_PROGRESSDATA: set.progress_client = arg.pointer; break;
    case PLIXOPT_DEBUGDATA: set.debugdata = arg.pointer; break;
    case PLIXOPT_SHARE_HANDLE:
      return Plix_share_attach(data, static_cast<ShareHandle*>(arg.pointer));
    case PLIXOPT_USER_POINTER: set.private_data = arg.pointer; break;
    case PLIXOPT_TLS_CONTEXT_DATA: set.ssl_ctx_data = arg.pointer; break;
    case PLIXOPT_CONTROL_DATA: set.ioctl_client = arg.pointer; break;
    case PLIXOPT_SOCKOPTDATA: set.sockopt_client = arg.pointer; break;
    case PLIXOPT_SOCKET_OPEN_DATA: set.opensocket_client = arg.pointer; break;
    case PLIXOPT_SEEKDATA: set.seek_client = arg.pointer; break;

    // ---- functions ----
    case PLIXOPT_WRITEFUNCTION:
      // Null brings back the default, so the pointer is never null and can be called without a
      // test. The cast can not check the signature: the application must pass a function of
      // exactly the callback type.
      set.fwrite_func =
          arg.function ? reinterpret_cast<plix_write_callback>(arg.function)
                       : Plix_default_fwrite;
      break;
    case PLIXOPT_READFUNCTION:
      set.fread_func =
          arg.function ? reinterpret_cast<plix_read_callback>(arg.function)
                       : Plix_default_fread;
      break;
    case PLIXOPT_PROGRESSFUNCTION:
      set.fprogress = reinterpret_cast<plix_progress_callback>(arg.function);
      // The flag mirrors whether a callback is set, so it has to be cleared when null removes the
      // callback.
      if (set.fprogress)
        data->progress.flags |= PGRS_CALLBACK;
      else
        data->progress.flags &= ~PGRS_CALLBACK;
      break;
    case PLIXOPT_HEADER_CALLBACK:
      // No default is put in here, unlike for the write and read callbacks: null is stored as
      // null.
      set.fwrite_header = reinterpret_cast<plix_write_callback>(arg.function);
      break;
    case PLIXOPT_DEBUGFUNCTION:
      set.fdebug = reinterpret_cast<plix_debug_callback>(arg.function);
      break;
    case PLIXOPT_TLS_CONTEXT_FUNCTION:
      set.ssl_ctx_func = reinterpret_cast<plix_tls_ctx_callback>(arg.function);
      break;
    case PLIXOPT_CONTROL_FUNCTION:
      set.ioctl_func = reinterpret_cast<plix_ioctl_callback>(arg.function);
      break;
    case PLIXOPT_CONV_NETWORK_TO_HOST:
      set.convfromnetwork = reinterpret_cast<plix_conv_callback>(arg.function);
      break;
    case PLIXOPT_CONV_HOST_TO_NETWORK:
      set.convtonetwork = reinterpret_cast<plix_conv_callback>(arg.function);
      break;
    case PLIXOPT_CONV_UTF8_TO_HOST:
      set.convfromutf8 = reinterpret_cast<plix_conv_callback>(arg.function);
      break;
    case PLIXOPT_SOCKOPTFUNCTION:
      set.fsockopt = reinterpret_cast<plix_sockopt_callback>(arg.function);
      break;
    case PLIXOPT_SOCKET_OPEN_FUNCTION:
      set.fopensocket = reinterpret_cast<plix_opensocket_callback>(arg.function);
      break;
    case PLIXOPT_SEEKFUNCTION:
      set.seek_func = reinterpret_cast<plix_seek_callback>(arg.function);
      break;

    // ---- offsets ----
    case PLIXOPT_INFILESIZE_LARGE: set.infilesize = arg.offset; break;
    case PLIXOPT_RESUME_FROM_LARGE: set.set_resume_from = arg.offset; break;
    case PLIXOPT_MAXFILESIZE_LARGE: set.max_filesize = arg.offset; break;
    case PLIXOPT_POSTFIELDSIZE_LARGE: set_post_field_size(set, arg.offset); break;
    case PLIXOPT_MAX_SEND_SPEED_LARGE: set.max_send_speed = arg.offset; break;
    case PLIXOPT_MAX_RECV_SPEED_LARGE: set.max_recv_speed = arg.offset; break;

    // The same code also reports refused values, such as an empty authentication mask, so a caller
    // can not tell an unknown id from a bad argument by the result.
    default:
      // Includes the SSH ids, which this library has no protocol for.
      return PLIXE_INIT_FAILED;
  }
  return PLIXE_OK;
}
