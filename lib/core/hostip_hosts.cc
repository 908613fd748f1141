// The hosts file's names for the asynchronous resolver: every word of the
// file before a comment, in lower case, without trailing dots, sorted for
// a binary search. That is a superset of what c-ares matches a name
// against (the host name and aliases of each line, compared ignoring
// case), so a name not found is not in the file for c-ares either.

#include "core/hostip_hosts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "support/memory.h"

namespace {

// A bigger file is not indexed: every lookup goes through c-ares's reading.
constexpr std::size_t kMaxHostsSize = 16u << 20;
// Seconds after its last change from which a file's size and times are
// taken to tell whether it changed again.
constexpr std::time_t kSettledSeconds = 2;

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool is_word_break(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void forget_words(HostsNames* hosts) {
  Plix_cfree(hosts->text);
  Plix_cfree(hosts->words);
  hosts->text = nullptr;
  hosts->words = nullptr;
  hosts->count = 0;
  hosts->usable = false;
}

// Reads the file (expected to be `expected` bytes long) and indexes its
// words; false when it cannot be indexed. A NUL byte or one beyond ASCII
// outside comments could make c-ares see other words or other letter
// cases than we do: such a file is not indexed.
bool load_words(HostsNames* hosts, std::size_t expected) {
  int fd = open(hosts->path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One byte more than expected tells a file that grew meanwhile.
  const std::size_t room = std::min(expected, kMaxHostsSize) + 1;
  char* text = static_cast<char*>(Plix_cmalloc(room + 1));
  std::size_t length = 0;
  bool ok = text != nullptr;
  while (ok && length < room) {
    const ssize_t n = read(fd, text + length, room - length);
    if (n < 0) ok = false;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  close(fd);
  // A file that grew is read again at the next question: its identity
  // will have changed.
  if (!ok || length == room) {
    Plix_cfree(text);
    return false;
  }
  text[length] = '\0';

  // Words lower-cased and NUL-terminated in place, comments blanked.
  std::size_t count = 0;
  bool comment = false;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') comment = false;
    if (c == '#') comment = true;
    if (comment || is_word_break(c)) {
      text[i] = '\0';
      continue;
    }
    if (c == '\0' || c >= 0x80) {
      Plix_cfree(text);
      return false;
    }
    if (c >= 'A' && c <= 'Z') text[i] = static_cast<char>(c - 'A' + 'a');
    if (i == 0 || text[i - 1] == '\0') ++count;
  }
  auto* words = static_cast<std::uint32_t*>(
      Plix_cmalloc((count ? count : 1) * sizeof(std::uint32_t)));
  if (!words) {
    Plix_cfree(text);
    return false;
  }
  std::size_t n = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] == '\0' || (i > 0 && text[i - 1] != '\0')) continue;
    std::size_t end = i + std::strlen(text + i);
    while (end > i && text[end - 1] == '.') text[--end] = '\0';
    if (end > i) words[n++] = static_cast<std::uint32_t>(i);
  }
  std::sort(words, words + n, [text](std::uint32_t a, std::uint32_t b) {
    return std::strcmp(text + a, text + b) < 0;
  });
  hosts->text = text;
  hosts->words = words;
  hosts->count = n;
  return true;
}

// Brings the index up to date with the file: read again when the file is
// another one or has changed since.
void refresh(HostsNames* hosts) {
  const FileStamp now = Plix_file_stamp(hosts->path);
  if (!now.exists) {
    // No file: c-ares finds nothing in it either.
    forget_words(hosts);
    hosts->checked = true;
    hosts->stamp = now;
    hosts->usable = true;
    return;
  }
  if (hosts->checked && Plix_same_file_stamp(hosts->stamp, now)) return;
  forget_words(hosts);
  hosts->checked = true;
  hosts->stamp = now;
  hosts->usable = now.size >= 0 && load_words(hosts, static_cast<std::size_t>(now.size));
  // A change within the clock's granularity of this one could leave the
  // size and times as they are: a file changed this recently is read
  // again at the next question, until it has been left alone a while.
  const std::time_t clock = std::time(nullptr);
  if (clock - now.mtime.tv_sec < kSettledSeconds || clock - now.ctime.tv_sec < kSettledSeconds)
    hosts->checked = false;
}

// The name in lower case without trailing dots, in buf; false when it is
// too long or not ASCII (then it is not looked for).
bool normalize(const char* name, char* buf, std::size_t size) {
  std::size_t length = 0;
  for (const char* p = name; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80 || length + 1 >= size) return false;
    buf[length++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  while (length > 0 && buf[length - 1] == '.') --length;
  buf[length] = '\0';
  return true;
}

// "localhost" and the names below it, which c-ares answers itself when
// the file does not.
bool is_localhost_name(const char* name) {
  static constexpr char kLocal[] = "localhost";
  constexpr std::size_t local = sizeof kLocal - 1;
  const std::size_t length = std::strlen(name);
  return length >= local && std::strcmp(name + length - local, kLocal) == 0 &&
         (length == local || name[length - local - 1] == '.');
}

}  // namespace

FileStamp Plix_file_stamp(const char* path) {
  FileStamp stamp;
  std::memset(&stamp, 0, sizeof stamp);
  struct stat st;
  if (stat(path, &st) != 0) return stamp;
  stamp.exists = true;
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtime = st.st_mtim;
  stamp.ctime = st.st_ctim;
  return stamp;
}

bool Plix_same_file_stamp(const FileStamp& a, const FileStamp& b) {
  if (a.exists != b.exists) return false;
  return !a.exists || (a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
                       same_time(a.mtime, b.mtime) && same_time(a.ctime, b.ctime));
}

void Plix_hosts_init(HostsNames* hosts, const char* path) {
  std::memset(hosts, 0, sizeof *hosts);
  hosts->path = path;
}

bool Plix_hosts_may_answer(HostsNames* hosts, const char* name) {
  // Host aliases rename a name before the file is read.
  if (std::getenv("HOSTALIASES")) return true;
  char key[256];
  if (!normalize(name, key, sizeof key) || is_localhost_name(key)) return true;
  refresh(hosts);
  if (!hosts->usable) return true;
  const char* text = hosts->text;
  const std::uint32_t* begin = hosts->words;
  const std::uint32_t* end = begin + hosts->count;
  const char* wanted = key;
  const std::uint32_t* at =
      std::lower_bound(begin, end, wanted, [text](std::uint32_t word, const char* k) {
        return std::strcmp(text + word, k) < 0;
      });
  return at != end && std::strcmp(text + *at, wanted) == 0;
}

void Plix_hosts_clear(HostsNames* hosts) {
  forget_words(hosts);
  hosts->checked = false;
}
