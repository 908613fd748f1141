// Home directory lookup.

#include "tool_homedir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

char *home_directory() {
  const char *names[] = {"PLIX_HOME", "HOME"};
  for (const char *name : names) {
    const char *value = getenv(name);
    // A variable that is set but empty counts as missing. The copy is needed because getenv
    // returns storage the caller may not free.
    if (value && *value) return strdup(value);
  }
  const struct passwd *entry = getpwuid(geteuid());
  if (entry && entry->pw_dir && *entry->pw_dir) return strdup(entry->pw_dir);
  return nullptr;
}
