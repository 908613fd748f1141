// Password prompt with terminal echo turned off.

#include "tool_password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plix/mprintf.h"

namespace {

constexpr size_t kPasswordSize = 256;

}  // namespace

void read_password(const char *prompt, char *buffer, size_t size) {
  if (!size) return;
  int tty = open("/dev/tty", O_RDONLY);
  const int fd = tty >= 0 ? tty : 1;

  struct termios saved;
  bool echo_off = false;
  if (tcgetattr(fd, &saved) == 0) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    echo_off = tcsetattr(fd, TCSANOW, &quiet) == 0;
  }

  fputs(prompt, stderr);
  fflush(stderr);
  ssize_t got = read(fd, buffer, size);
  if (got > 0)
    buffer[got - 1] = '\0';  // the line feed, or the last byte of a full one
  else
    buffer[0] = '\0';

  if (echo_off) {
    fputs("\n", stderr);
    tcsetattr(fd, TCSAFLUSH, &saved);
  }
  if (tty >= 0) close(tty);
}

void prompt_password(const char *kind, char **user_field,
                     PasswordReader reader) {
  const char *user = *user_field;
  if (!user || strchr(user, ':')) return;
  // Without a terminal there is nobody to ask; the user name goes out as
  // given.
  if (reader == read_password && !isatty(0)) return;

  char prompt[256];
  plix_msnprintf(prompt, sizeof(prompt), "Enter %s password for user '%s':",
                 kind, user);
  char password[kPasswordSize];
  password[0] = '\0';
  reader(prompt, password, sizeof(password));
  password[sizeof(password) - 1] = '\0';

  size_t user_length = strlen(user);
  size_t password_length = strlen(password);
  char *joined = static_cast<char *>(malloc(user_length + password_length + 2));
  if (joined) {
    memcpy(joined, user, user_length);
    joined[user_length] = ':';
    memcpy(joined + user_length + 1, password, password_length + 1);
    free(*user_field);
    *user_field = joined;
  }
  // The typed password leaves no copy on the stack.
  explicit_bzero(password, sizeof(password));
}
