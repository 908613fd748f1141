#ifndef PLIX_TESTS_HTTP_AUTH_FIXTURE_H
#define PLIX_TESTS_HTTP_AUTH_FIXTURE_H
// A handle that has made one plain HTTP request to a loopback server (so
// its protocol slot holds the HttpRequest that the authentication lines
// are prepared into, with the first host recorded), and a separate
// zeroed Connection owned by that handle whose credentials a test sets.
// Used by the Digest and negotiation tests.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/connection.h"
#include "core/handler.h"
#include "easy_handle.h"
#include "http/http.h"
#include "plix/plix.h"
#include "scripted_server.h"

namespace plixtest {

inline std::size_t discard_body(char*, std::size_t size, std::size_t n, void*) {
  return size * n;
}

class AuthFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = plix_easy_init();
    ASSERT_NE(handle_, nullptr);
    data_ = easy_from(handle_);
    ScriptedServer server(AF_INET);
    ASSERT_TRUE(server.ok());
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    plix_easy_setopt(handle_, PLIXOPT_URL, url.c_str());
    plix_easy_setopt(handle_, PLIXOPT_WRITEFUNCTION, discard_body);
    plix_easy_setopt(handle_, PLIXOPT_TIMEOUT, 10L);
    ASSERT_EQ(plix_easy_perform(handle_), PLIXE_OK);
    http_ = Plix_http_request(data_);
    ASSERT_NE(http_, nullptr);
    std::memset(&conn_, 0, sizeof conn_);
    conn_.owner = data_;
    conn_.protocol_flags = SCHEME_HTTP;
    conn_.target.name = host_;
  }
  void TearDown() override { plix_easy_cleanup(handle_); }

  void login(const char* user, const char* password) {
    std::strcpy(user_, user);
    std::strcpy(password_, password);
    conn_.login_user = user_;
    conn_.login_password = password_;
    conn_.has_login = true;
  }
  void proxy_login(const char* user, const char* password) {
    std::strcpy(proxy_user_, user);
    std::strcpy(proxy_password_, password);
    conn_.proxy_user = proxy_user_;
    conn_.proxy_password = proxy_password_;
    conn_.has_proxy_login = true;
    conn_.via_http_proxy = true;
  }
  // Where the HTTP request keeps the line of a side.
  char** line(bool proxy) { return proxy ? &http_->proxy_auth_line : &http_->auth_line; }
  std::string host_line() const { return http_->auth_line ? http_->auth_line : ""; }
  std::string proxy_line() const {
    return http_->proxy_auth_line ? http_->proxy_auth_line : "";
  }

  PLIX* handle_ = nullptr;
  EasyHandle* data_ = nullptr;
  HttpRequest* http_ = nullptr;
  Connection conn_;
  char host_[32] = "127.0.0.1";
  char user_[64] = "", password_[64] = "";
  char proxy_user_[64] = "", proxy_password_[64] = "";
};

}  // namespace plixtest

#endif  // PLIX_TESTS_HTTP_AUTH_FIXTURE_H
