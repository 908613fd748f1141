// The blocking transfer driver.

#include "core/transfer.h"

#include <sys/time.h>

#include <csignal>
#include <cstdio>

#include "core/connect.h"
#include "core/connection.h"
#include "core/memory.h"
#include "core/sendf.h"
#include "easy_handle.h"

namespace {

// Resets the per-transfer information and starts the transfer clock.
void init_info(EasyHandle* data) {
  ProgressState& p = data->progress;
  p.t_nslookup = p.t_connect = p.t_appconnect = 0;
  p.t_pretransfer = p.t_starttransfer = p.t_redirect = p.timespent = 0;
  gettimeofday(&p.start, nullptr);
  p.t_startsingle = p.start;
  TransferInfo& info = data->info;
  info.httpcode = 0;
  info.httpversion = 0;
  info.filetime = -1;
  Plix_cfree(info.contenttype);
  info.contenttype = nullptr;
  info.header_size = 0;
  info.request_size = 0;
  info.numconnects = 0;
}

// Marks the start of one request and obtains its connection.
PLIXcode connect_step(EasyHandle* data, Connection** conn) {
  gettimeofday(&data->progress.t_startsingle, nullptr);
  bool async = false;
  bool protocol_done = true;
  return Plix_connect(data, conn, &async, &protocol_done);
}

}  // namespace

PLIXcode Plix_pretransfer(EasyHandle* data) {
  if (!data->url) {
    Plix_failf(data, "No URL set!");
    return PLIXE_BAD_URL;
  }
  data->followlocation = 0;
  data->this_is_a_follow = false;
  data->errorbuf_written = false;
  Plix_cfree(data->redirect_record);
  data->redirect_record = nullptr;
  data->allow_port = true;
  if (!data->set.no_signal) data->old_sigpipe = std::signal(SIGPIPE, SIG_IGN);
  init_info(data);
  return PLIXE_OK;
}

PLIXcode Plix_posttransfer(EasyHandle* data) {
  if (!data->set.no_signal) std::signal(SIGPIPE, data->old_sigpipe);
  if (!(data->progress.flags & (PGRS_HIDE | PGRS_CALLBACK)))
    std::fputs("\n", data->set.err);
  return PLIXE_OK;
}

PLIXcode Plix_perform(EasyHandle* data) {
  data->interface_mode = MODE_EASY;
  PLIXcode result = Plix_pretransfer(data);
  if (result != PLIXE_OK) return result;

  Connection* conn = nullptr;
  result = connect_step(data, &conn);
  if (result == PLIXE_OK) {
    // Requests on the connection arrive with the protocols.
    result = Plix_done(&conn, result, false);
  }

  if (result != PLIXE_OK && !data->errorbuf_written) {
    const char* text = plix_easy_strerror(result);
    if (text)
      Plix_failf(data, "%s", text);
    else
      Plix_failf(data, "unspecified error %d", static_cast<int>(result));
  }
  PLIXcode post = Plix_posttransfer(data);
  if (result == PLIXE_OK) result = post;
  return result;
}
