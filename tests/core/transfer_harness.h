#ifndef PLIX_TESTS_CORE_TRANSFER_HARNESS_H
#define PLIX_TESTS_CORE_TRANSFER_HARNESS_H
// A scripted server for the transfer step: an easy handle with capturing
// body, header and debug callbacks, and a Connection whose transfer socket
// is one end of a socketpair. The test writes the server's bytes into the
// other end and calls Plix_readwrite, so the receive path runs exactly as
// in a transfer but without a network. Used by the header-parser and
// transfer-step tests and by the header fuzzer; free of gtest.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/connection.h"
#include "core/handler.h"
#include "core/readwrite.h"
#include "core/timeval.h"
#include "core/transfer.h"
#include "easy_handle.h"
#include "getinfo.h"
#include "http/chunk.h"
#include "plix/plix.h"

namespace plixtest {

// What one scripted exchange left behind.
struct Outcome {
  PLIXcode result = PLIXE_OK;
  bool done = false;
  std::string body;
  std::string headers;
  std::string error;
  long code = 0;
  plix_off_t bytecount = 0;

  bool operator==(const Outcome& o) const {
    return result == o.result && done == o.done && body == o.body &&
           headers == o.headers && error == o.error && code == o.code &&
           bytecount == o.bytecount;
  }
};

class TransferHarness {
 public:
  TransferHarness() {
    std::memset(&conn_, 0, sizeof conn_);
    handle_ = plix_easy_init();
    if (!handle_) return;
    data_ = easy_from(handle_);
    reset();
    plix_easy_setopt(handle_, PLIXOPT_WRITEFUNCTION, &TransferHarness::on_body);
    plix_easy_setopt(handle_, PLIXOPT_WRITEDATA, this);
    plix_easy_setopt(handle_, PLIXOPT_HEADER_CALLBACK, &TransferHarness::on_header);
    plix_easy_setopt(handle_, PLIXOPT_WRITEHEADER, this);
    plix_easy_setopt(handle_, PLIXOPT_ERRORBUFFER, error_);
    plix_easy_setopt(handle_, PLIXOPT_DEBUGFUNCTION, &TransferHarness::on_debug);
    plix_easy_setopt(handle_, PLIXOPT_DEBUGDATA, this);
    plix_easy_setopt(handle_, PLIXOPT_VERBOSE, 1L);
  }
  ~TransferHarness() {
    Plix_httpchunk_free(&conn_);
    plix_easy_cleanup(handle_);
    close_sockets();
  }

  // Makes a fresh connection over a new socketpair and forgets what the
  // application saw; the handle and its options stay.
  void reset() {
    close_sockets();
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) {
      client_ = pair[0];
      server_ = pair[1];
      fcntl(client_, F_SETFL, fcntl(client_, F_GETFL) | O_NONBLOCK);
    }
    Plix_httpchunk_free(&conn_);
    std::memset(&conn_, 0, sizeof conn_);
    conn_.owner = data_;
    conn_.connection_id = -1;
    conn_.handler = &kHandler;
    conn_.protocol_flags = SCHEME_HTTP;
    conn_.sockets[FIRSTSOCKET] = client_;
    conn_.sockets[SECONDARYSOCKET] = PLIX_SOCKET_BAD;
    conn_.read_socket = PLIX_SOCKET_BAD;
    conn_.write_socket = PLIX_SOCKET_BAD;
    outcome_ = Outcome{};
    body_.clear();
    headers_.clear();
    info_.clear();
    error_[0] = '\0';
    data_->errorbuf_written = false;
  }
  TransferHarness(const TransferHarness&) = delete;
  TransferHarness& operator=(const TransferHarness&) = delete;

  PLIX* handle() { return handle_; }
  EasyHandle* data() { return data_; }
  Connection* conn() { return &conn_; }
  TransferState& req() { return data_->req; }
  bool ok() const { return handle_ && client_ >= 0; }

  // Starts a request the way the driver and the HTTP code do: a fresh
  // TransferState in header mode, reading (and with write_index 0 also
  // writing) the socketpair.
  void begin(int write_index = -1) {
    Plix_initinfo(data_);
    Plix_easy_initHandleData(data_);
    TransferState& k = data_->req;
    k.start = plixx_tvnow();
    k.now = k.start;
    k.header = true;
    k.upload_fromhere = data_->uploadbuffer;
    data_->header_end = data_->headerbuff;
    Plix_setup_transfer(&conn_, FIRSTSOCKET, -1, true, nullptr, write_index,
                        nullptr);
  }

  // The server writes bytes (all of them; the socket has room for what
  // one test sends between two steps).
  void send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(server_, bytes.data() + off, bytes.size() - off,
                         MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }
  // What the client has sent so far (without waiting).
  std::string receive() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(server_, buf, sizeof buf, MSG_DONTWAIT)) > 0)
      got.append(buf, static_cast<std::size_t>(n));
    return got;
  }
  // The server closes its sending side: the client reads end of stream.
  void close_server() { shutdown(server_, SHUT_WR); }

  // One transfer step; remembers the first failure and done.
  PLIXcode step() {
    if (outcome_.done || outcome_.result != PLIXE_OK) return outcome_.result;
    bool done = false;
    outcome_.result = Plix_readwrite(&conn_, &done);
    outcome_.done = done;
    return outcome_.result;
  }

  // Sends each piece followed by one step, then (when close_after) closes
  // and steps until the transfer is done, fails, or stops moving.
  Outcome run(const std::vector<std::string>& pieces, bool close_after = true) {
    for (const std::string& piece : pieces) {
      if (outcome_.done || outcome_.result != PLIXE_OK) break;
      send(piece);
      step();
    }
    if (close_after) close_server();
    for (int i = 0; i < 20 && !outcome_.done && outcome_.result == PLIXE_OK; ++i)
      step();
    return outcome();
  }

  // Runs the whole response in one piece, in two pieces cut at cut, or one
  // byte at a time (cut == kByteByByte).
  static constexpr std::size_t kByteByByte = static_cast<std::size_t>(-1);
  static std::vector<std::string> split(const std::string& response,
                                        std::size_t cut) {
    std::vector<std::string> pieces;
    if (cut == kByteByByte) {
      for (char c : response) pieces.emplace_back(1, c);
    } else if (cut == 0 || cut >= response.size()) {
      pieces.push_back(response);
    } else {
      pieces.push_back(response.substr(0, cut));
      pieces.push_back(response.substr(cut));
    }
    return pieces;
  }

  Outcome outcome() {
    Outcome o = outcome_;
    o.body = body_;
    o.headers = headers_;
    o.error = error_;
    o.code = data_->info.httpcode;
    o.bytecount = data_->req.bytecount;
    return o;
  }

  const std::string& info() const { return info_; }
  const std::string& body() const { return body_; }
  const std::string& headers() const { return headers_; }
  std::size_t body_calls() const { return body_calls_; }
  // Makes the body or header writer refuse data.
  void refuse_body() { refuse_body_ = true; }
  void refuse_headers() { refuse_headers_ = true; }

 private:
  static constexpr Plix_handler kHandler = {
      .scheme = "HTTP",
      .setup = nullptr,
      .do_it = nullptr,
      .done = nullptr,
      .do_more = nullptr,
      .connect_it = nullptr,
      .connecting = nullptr,
      .doing = nullptr,
      .proto_getsock = nullptr,
      .doing_getsock = nullptr,
      .perform_getsock = nullptr,
      .disconnect = nullptr,
      .default_port = 80,
      .protocol_flags = SCHEME_HTTP,
  };

  static size_t on_body(char* ptr, size_t size, size_t count, void* user) {
    auto* self = static_cast<TransferHarness*>(user);
    if (self->refuse_body_) return 0;
    ++self->body_calls_;
    self->body_.append(ptr, size * count);
    return size * count;
  }
  static size_t on_header(char* ptr, size_t size, size_t count, void* user) {
    auto* self = static_cast<TransferHarness*>(user);
    if (self->refuse_headers_) return 0;
    self->headers_.append(ptr, size * count);
    return size * count;
  }
  static int on_debug(PLIX*, plix_debugkind kind, char* text, size_t size,
                      void* user) {
    auto* self = static_cast<TransferHarness*>(user);
    if (kind == PLIXDEBUG_TEXT) self->info_.append(text, size);
    return 0;
  }

  void close_sockets() {
    if (client_ >= 0) close(client_);
    if (server_ >= 0) close(server_);
    client_ = server_ = -1;
  }

  PLIX* handle_ = nullptr;
  EasyHandle* data_ = nullptr;
  Connection conn_;
  int client_ = -1;
  int server_ = -1;
  Outcome outcome_;
  std::string body_;
  std::string headers_;
  std::string info_;
  std::size_t body_calls_ = 0;
  bool refuse_body_ = false;
  bool refuse_headers_ = false;
  char error_[256] = "";
};

}  // namespace plixtest

#endif  // PLIX_TESTS_CORE_TRANSFER_HARNESS_H
