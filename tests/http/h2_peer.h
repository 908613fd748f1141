#ifndef PLIX_TESTS_HTTP_H2_PEER_H
#define PLIX_TESTS_HTTP_H2_PEER_H
// The server side of an HTTP/2 exchange for tests, on nghttp2's server
// session (with nghttp2's own allocator, so a counting allocator sees only
// the library's allocations). Bytes move by hand: feed() takes what the
// client sent, take() gives what the server has to send. It records the
// request's header fields and body, and submits the responses a test asks
// for. Free of gtest.

#include <nghttp2/nghttp2.h>

#include <string>
#include <utility>
#include <vector>

namespace plixtest {

class H2Peer {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  H2Peer() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame);
    // Big header blocks are sent as asked, for the client's cap to act.
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_send_header_block_length(option, 1 << 24);
    nghttp2_session_server_new2(&session_, cb, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Peer() { nghttp2_session_del(session_); }
  H2Peer(const H2Peer&) = delete;
  H2Peer& operator=(const H2Peer&) = delete;

  // Takes bytes the client sent; false on a protocol error.
  bool feed(const std::string& bytes) {
    return nghttp2_session_mem_recv(session_,
                                    reinterpret_cast<const uint8_t*>(bytes.data()),
                                    bytes.size()) >= 0;
  }
  // What the server has to send now.
  std::string take() {
    std::string out;
    const uint8_t* p = nullptr;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(session_, &p)) > 0)
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    return out;
  }

  // Submits a response on the request's stream: the fields (":status"
  // first), then the body, then trailers when given.
  void respond(const Fields& fields, const std::string& body,
               const Fields& trailers = {}) {
    body_out_ = body;
    body_pos_ = 0;
    trailers_ = trailers;
    std::vector<nghttp2_nv> nva = to_nv(fields);
    nghttp2_data_provider provider;
    provider.source.ptr = this;
    provider.read_callback = read_body;
    nghttp2_submit_response(session_, stream_id_, nva.data(), nva.size(),
                            body.empty() && trailers.empty() ? nullptr : &provider);
  }
  void reset(uint32_t code) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id_, code);
  }

  int32_t stream_id() const { return stream_id_; }
  const Fields& request_fields() const { return fields_; }
  const std::string& request_body() const { return body_in_; }
  bool request_complete() const { return complete_; }
  std::string field(const std::string& name) const {
    for (const auto& f : fields_)
      if (f.first == name) return f.second;
    return "<none>";
  }

 private:
  std::vector<nghttp2_nv> to_nv(const Fields& fields) {
    std::vector<nghttp2_nv> nva;
    for (const auto& f : fields) {
      nghttp2_nv nv;
      nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(f.first.data()));
      nv.namelen = f.first.size();
      nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(f.second.data()));
      nv.valuelen = f.second.size();
      nv.flags = NGHTTP2_NV_FLAG_NONE;
      nva.push_back(nv);
    }
    return nva;
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       std::size_t namelen, const uint8_t* value, std::size_t valuelen,
                       uint8_t, void* user) {
    auto* self = static_cast<H2Peer*>(user);
    self->stream_id_ = frame->hd.stream_id;
    self->fields_.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                               std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t, const uint8_t* data,
                     std::size_t len, void* user) {
    static_cast<H2Peer*>(user)->body_in_.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Peer*>(user);
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      self->complete_ = true;
    return 0;
  }
  static ssize_t read_body(nghttp2_session* session, int32_t stream_id, uint8_t* buf,
                           std::size_t length, uint32_t* flags, nghttp2_data_source* source,
                           void*) {
    auto* self = static_cast<H2Peer*>(source->ptr);
    std::size_t n = self->body_out_.size() - self->body_pos_;
    if (n > length) n = length;
    self->body_out_.copy(reinterpret_cast<char*>(buf), n, self->body_pos_);
    self->body_pos_ += n;
    if (self->body_pos_ == self->body_out_.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!self->trailers_.empty()) {
        std::vector<nghttp2_nv> nva = self->to_nv(self->trailers_);
        nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size());
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
    }
    return static_cast<ssize_t>(n);
  }

  nghttp2_session* session_ = nullptr;
  int32_t stream_id_ = -1;
  Fields fields_;
  std::string body_in_;
  bool complete_ = false;
  std::string body_out_;
  std::size_t body_pos_ = 0;
  Fields trailers_;
};

}  // namespace plixtest

#endif  // PLIX_TESTS_HTTP_H2_PEER_H
