// The netrc reader.

#include "support/netrc.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plix/mprintf.h"
#include "support/memory.h"
#include "support/strequal.h"

namespace {

// Values longer than this are cut.
constexpr std::size_t kMaxValue = 63;
// fgets buffer: lines of at most 255 characters; a longer line goes on as
// the next one, so a token never spans two reads.
constexpr int kLineSize = 256;

enum class State {
  kNothing,       // outside the wanted host's entry
  kHostExpected,  // after "machine"
  kHostValid,     // inside the wanted host's entry
};

// Copies at most kMaxValue characters of value into out.
void copy_value(char* out, const char* value) {
  std::size_t n = std::strlen(value);
  if (n > kMaxValue) n = kMaxValue;
  std::memcpy(out, value, n);
  out[n] = '\0';
}

// The home directory as a new text: HOME, else the password database entry
// of the effective user. Null when neither is known or memory runs out.
char* home_directory() {
  const char* home = std::getenv("HOME");
  if (home && *home) return plix::dup_text(home);
  // The reentrant form: getpwuid's record is shared by every thread.
  struct passwd entry;
  struct passwd* pw = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &pw) != 0) return nullptr;
  if (pw && pw->pw_dir && *pw->pw_dir) return plix::dup_text(pw->pw_dir);
  return nullptr;
}

}  // namespace

int Plix_parsenetrc(const char* host, char* login, char* password,
                    const char* netrc_file) {
  plix::CPtr<char> home;
  plix::CPtr<char> built;
  if (!netrc_file) {
    home.reset(home_directory());
    if (!home) return -1;
    built.reset(plix_maprintf("%s%s%s", home.get(), "/", ".netrc"));
    if (!built) return -1;
    netrc_file = built.get();
  }

  FILE* file = std::fopen(netrc_file, "r");
  if (!file) return 1;

  int result = 1;
  State state = State::kNothing;
  const bool specific_login = login[0] != '\0';
  bool login_match = false;
  bool want_login = false;
  bool want_password = false;
  bool finished = false;
  char line[kLineSize];

  while (!finished && std::fgets(line, sizeof line, file)) {
    char* save = nullptr;
    for (char* tok = strtok_r(line, " \t\n", &save); tok;
         tok = strtok_r(nullptr, " \t\n", &save)) {
      if (login[0] && password[0]) {
        finished = true;
        break;
      }
      switch (state) {
        case State::kNothing:
          if (Plix_raw_equal("machine", tok)) state = State::kHostExpected;
          break;
        case State::kHostExpected:
          if (Plix_raw_equal(host, tok)) {
            state = State::kHostValid;
            result = 0;
          } else {
            state = State::kNothing;
          }
          break;
        case State::kHostValid:
          if (want_login) {
            if (specific_login)
              login_match = Plix_raw_equal(login, tok);
            else
              copy_value(login, tok);
            want_login = false;
          } else if (want_password) {
            if (login_match || !specific_login) copy_value(password, tok);
            want_password = false;
          } else if (Plix_raw_equal("login", tok)) {
            want_login = true;
          } else if (Plix_raw_equal("password", tok)) {
            want_password = true;
          } else if (Plix_raw_equal("machine", tok)) {
            // A later entry for the same host is read again.
            state = State::kHostExpected;
            login_match = false;
          }
          break;
      }
    }
  }
  std::fclose(file);
  return result;
}
