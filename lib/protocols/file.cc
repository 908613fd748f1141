// The FILE protocol handler.

#include "protocols/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/connect.h"
#include "core/connection.h"
#include "core/progress.h"
#include "core/readwrite.h"
#include "core/sendf.h"
#include "core/timeval.h"
#include "easy_handle.h"
#include "getinfo.h"
#include "plix/mprintf.h"
#include "support/memory.h"

namespace {

// Largest block read from the file at a time; the transfer buffer keeps
// room for a terminating zero.
constexpr std::size_t kReadBlock = kBufferSize - 1;

// Monday first, so Sunday is the seventh entry.
constexpr const char* kWeekday[7] = {"Mon", "Tue", "Wed", "Thu",
                                     "Fri", "Sat", "Sun"};
constexpr const char* kMonth[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Empties a record: releases the path and closes the descriptor.
void clear_request(FileRequest* file) {
  Plix_cfree(file->freepath);
  if (file->fd != -1) close(file->fd);
  file->path = file->freepath = nullptr;
  file->fd = -1;
}

// The release function of the handle's protocol slot.
void release_request(void* p) {
  auto* file = static_cast<FileRequest*>(p);
  if (!file) return;
  clear_request(file);
  Plix_cfree(file);
}

FileRequest* request_of(Connection* conn) {
  return static_cast<FileRequest*>(conn->owner->proto.data);
}

PLIXcode file_done(Connection* conn, PLIXcode /*status*/, bool /*premature*/) {
  FileRequest* file = request_of(conn);
  if (file) clear_request(file);
  return PLIXE_OK;
}

PLIXcode file_connect(Connection* conn, bool* done) {
  EasyHandle* data = conn->owner;
  int real_length = 0;
  char* real_path = plix_easy_unescape(easy_public(data), data->path, 0,
                                       &real_length);
  if (!real_path) return PLIXE_NO_MEMORY;
  if (std::strlen(real_path) != static_cast<std::size_t>(real_length)) {
    // The name would end at the zero byte: another file than the URL's.
    Plix_cfree(real_path);
    Plix_failf(data, "The file path contains an encoded zero byte: %s",
               data->path);
    return PLIXE_BAD_URL;
  }

  Plix_reset_reqproto(conn);
  FileRequest* file = request_of(conn);
  if (file) {
    clear_request(file);
  } else {
    file = static_cast<FileRequest*>(Plix_ccalloc(1, sizeof(FileRequest)));
    if (!file) {
      Plix_cfree(real_path);
      return PLIXE_NO_MEMORY;
    }
    file->fd = -1;
    data->proto.data = file;
    data->proto.conn = conn;
    data->proto.release = release_request;
  }

  int fd = open(real_path, O_RDONLY);
  file->path = file->freepath = real_path;
  file->fd = fd;

  // An upload goes on without a readable file: it usually does not exist.
  if (data->set.upload || fd != -1) {
    *done = true;
    return PLIXE_OK;
  }
  Plix_failf(data, "Couldn't open file %s", data->path);
  file_done(conn, PLIXE_FILE_READ_FAILED, false);
  return PLIXE_FILE_READ_FAILED;
}

// Runs a progress update and the low-speed check of one block.
PLIXcode progress_step(Connection* conn, struct timeval now) {
  if (Plix_pgrsUpdate(conn)) return PLIXE_CALLBACK_ABORT;
  return Plix_speedcheck(conn->owner, now);
}

PLIXcode file_upload(Connection* conn, struct timeval now) {
  EasyHandle* data = conn->owner;
  FileRequest* file = request_of(conn);
  const char* path = file->path;

  conn->fread_func = data->set.fread_func;
  conn->fread_in = data->set.in;
  data->req.upload_fromhere = data->uploadbuffer;

  const char* slash = std::strchr(path, '/');
  if (!slash || !slash[1]) return PLIXE_FILE_READ_FAILED;

  FILE* out = nullptr;
  if (data->resume_from) {
    out = std::fopen(path, "ab");
  } else {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC,
                  static_cast<mode_t>(data->set.new_file_perms));
    if (fd < 0) {
      Plix_failf(data, "Can't open %s for writing", path);
      return PLIXE_WRITE_FAILED;
    }
    close(fd);
    out = std::fopen(path, "wb");
  }
  if (!out) {
    Plix_failf(data, "Can't open %s for writing", path);
    return PLIXE_WRITE_FAILED;
  }

  if (data->set.infilesize != -1)
    Plix_pgrsSetUploadSize(data, data->set.infilesize);

  if (data->resume_from < 0) {
    struct stat st;
    if (fstat(fileno(out), &st) != 0) {
      std::fclose(out);
      Plix_failf(data, "Can't get the size of %s", path);
      return PLIXE_WRITE_FAILED;
    }
    data->resume_from = static_cast<plix_off_t>(st.st_size);
  }

  PLIXcode result = PLIXE_OK;
  plix_off_t sent = 0;
  for (;;) {
    data->req.upload_fromhere = data->uploadbuffer;
    std::size_t count = 0;
    result = Plix_fillreadbuffer(conn, kBufferSize, &count);
    if (result != PLIXE_OK) break;
    if (count == 0 && (data->req.keepon & PAUSE_SENDING)) {
      // Nothing could resume a paused local write: stopping here would
      // leave a cut file behind as if complete.
      data->req.keepon &= ~PAUSE_SENDING;
      Plix_failf(data, "FILE uploads cannot be paused");
      result = PLIXE_READ_FAILED;
      break;
    }
    if (count == 0) break;

    char* block = data->uploadbuffer;
    std::size_t length = count;
    // Skip what the target already holds.
    if (data->resume_from > 0) {
      if (data->resume_from < static_cast<plix_off_t>(length)) {
        block += data->resume_from;
        length -= static_cast<std::size_t>(data->resume_from);
        data->resume_from = 0;
      } else {
        data->resume_from -= static_cast<plix_off_t>(length);
        length = 0;
      }
    }
    if (std::fwrite(block, 1, length, out) != length) {
      result = PLIXE_SEND_FAILED;
      break;
    }
    sent += static_cast<plix_off_t>(length);
    Plix_pgrsSetUploadCounter(data, sent);
    result = progress_step(conn, now);
    if (result != PLIXE_OK) break;
    // An input that never ends (a pipe, a callback that keeps producing)
    // is cut at the overall time limit.
    const long elapsed = plixx_tvdiff(plixx_tvnow(), now);
    if (data->set.timeout && elapsed >= data->set.timeout) {
      Plix_failf(data,
                 "Operation timed out after %ld milliseconds with %lld bytes "
                 "sent",
                 elapsed, static_cast<long long>(sent));
      result = PLIXE_TIMED_OUT;
      break;
    }
  }
  if (result == PLIXE_OK && Plix_pgrsUpdate(conn))
    result = PLIXE_CALLBACK_ABORT;
  std::fclose(out);
  return result;
}

// Delivers the header lines of a header-only request.
PLIXcode send_headers(Connection* conn, const struct stat& st) {
  EasyHandle* data = conn->owner;
  char* buf = data->buffer;
  const std::size_t size = sizeof data->buffer;
  const int both = WRITE_TO_BODY | WRITE_TO_HEADER;

  plix_msnprintf(buf, size, "Content-Length: %lld\r\n",
                 static_cast<long long>(st.st_size));
  PLIXcode result = Plix_client_write(conn, both, buf, 0);
  if (result != PLIXE_OK) return result;

  plix_msnprintf(buf, size, "Accept-ranges: bytes\r\n");
  result = Plix_client_write(conn, both, buf, 0);
  if (result != PLIXE_OK) return result;

  time_t mtime = st.st_mtime;
  struct tm tm;
  gmtime_r(&mtime, &tm);
  plix_msnprintf(buf, size, "Last-Modified: %s, %02d %s %4d %02d:%02d:%02d GMT\r\n",
                 kWeekday[(tm.tm_wday + 6) % 7], tm.tm_mday, kMonth[tm.tm_mon],
                 tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  result = Plix_client_write(conn, both, buf, 0);
  if (result != PLIXE_OK) return result;

  Plix_pgrsSetDownloadSize(data, static_cast<plix_off_t>(st.st_size));
  return result;
}

PLIXcode file_do(Connection* conn, bool* done) {
  EasyHandle* data = conn->owner;
  FileRequest* file = request_of(conn);
  *done = true;

  Plix_initinfo(data);
  Plix_pgrsStartNow(data);
  struct timeval now = plixx_tvnow();

  if (data->set.upload) return file_upload(conn, now);

  struct stat st;
  bool stated = fstat(file->fd, &st) == 0;
  plix_off_t expected = 0;
  if (stated) {
    expected = static_cast<plix_off_t>(st.st_size);
    data->info.filetime = static_cast<long>(st.st_mtime);
  }

  if (data->set.opt_no_body && data->set.include_header && stated)
    return send_headers(conn, st);

  data->req.maxdownload = -1;
  Plix_range_offsets(data);

  if (data->resume_from < 0) {
    if (!stated) {
      Plix_failf(data, "Can't get the size of file.");
      return PLIXE_READ_FAILED;
    }
    data->resume_from += static_cast<plix_off_t>(st.st_size);
    // A suffix range longer than the file starts at its beginning.
    if (data->resume_from < 0) data->resume_from = 0;
  }
  if (data->resume_from > expected) {
    Plix_failf(data, "failed to resume file:// transfer");
    return PLIXE_RESUME_FAILED;
  }
  expected -= data->resume_from;
  // A range reaching past the end of the file delivers up to its end.
  if (data->req.maxdownload > 0 && (!stated || data->req.maxdownload < expected))
    expected = data->req.maxdownload;

  if (stated) {
    if (expected == 0) return PLIXE_OK;
    Plix_pgrsSetDownloadSize(data, expected);
  }

  if (data->resume_from &&
      lseek(file->fd, static_cast<off_t>(data->resume_from), SEEK_SET) !=
          static_cast<off_t>(data->resume_from))
    return PLIXE_RESUME_FAILED;

  Plix_pgrsTime(data, TIMER_STARTTRANSFER);

  PLIXcode result = PLIXE_OK;
  while (result == PLIXE_OK && expected > 0) {
    std::size_t want = expected < static_cast<plix_off_t>(kReadBlock)
                           ? static_cast<std::size_t>(expected)
                           : kReadBlock;
    ssize_t got = read(file->fd, data->buffer, want);
    if (got > 0) data->buffer[got] = '\0';
    if (got <= 0) break;

    data->req.bytecount += got;
    expected -= got;
    result = Plix_client_write(conn, WRITE_TO_BODY, data->buffer,
                               static_cast<std::size_t>(got));
    if (result != PLIXE_OK) return result;

    Plix_pgrsSetDownloadCounter(data, data->req.bytecount);
    result = progress_step(conn, now);
  }
  if (Plix_pgrsUpdate(conn)) result = PLIXE_CALLBACK_ABORT;
  return result;
}

}  // namespace

const Plix_handler Plix_handler_file = {
    .scheme = "FILE",
    .setup = nullptr,            // nothing to choose: one variant
    .do_it = file_do,            // the whole transfer, download or upload
    .done = file_done,           // closes the file, frees the path
    .do_more = nullptr,          // no second phase
    .connect_it = file_connect,  // decodes the path and opens the file
    .connecting = nullptr,       // connect never waits
    .doing = nullptr,            // do never waits
    .proto_getsock = nullptr,    // no sockets
    .doing_getsock = nullptr,    // no sockets
    .perform_getsock = nullptr,  // no sockets
    .disconnect = nullptr,       // no goodbye
    .default_port = 0,           // no port
    .protocol_flags = SCHEME_FILE,
};
