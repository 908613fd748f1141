// --create-dirs: make the directories of an output path.

#include "tool_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plix/mprintf.h"

namespace {

void report_mkdir_failure(const char *dir, int error, FILE *stream) {
  const char *format;
  switch (error) {
    case EACCES:
      format = "You don't have permission to create %s.\n";
      break;
    case ENAMETOOLONG:
      format = "The directory name %s is too long.\n";
      break;
    case EROFS:
      format = "%s resides on a read-only file system.\n";
      break;
    case ENOSPC:
      format =
          "No space left on the file system that will contain the "
          "directory %s.\n";
      break;
    case EDQUOT:
      format = "Cannot create directory %s because you exceeded your quota.\n";
      break;
    default:
      format = "Error creating directory %s.\n";
      break;
  }
  plix_mfprintf(stream, format, dir);
}

}  // namespace

int make_directories(const char *path, FILE *stream) {
  // Each prefix of path that ends just before a '/' is one directory; a
  // leading '/' belongs to the first of them.
  const size_t length = strlen(path);
  char *dir = static_cast<char *>(malloc(length + 1));
  if (!dir) return -1;
  int result = 0;
  for (size_t i = 1; i < length; i++) {
    if (path[i] != '/' || path[i - 1] == '/') continue;
    memcpy(dir, path, i);
    dir[i] = '\0';
    if (access(dir, F_OK) == 0) continue;
    if (mkdir(dir, 0750) == -1) {
      report_mkdir_failure(dir, errno, stream);
      result = -1;
      break;
    }
  }
  free(dir);
  return result;
}
