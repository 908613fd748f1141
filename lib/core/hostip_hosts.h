#ifndef PLIX_LIB_CORE_HOSTIP_HOSTS_H
#define PLIX_LIB_CORE_HOSTIP_HOSTS_H
// The names a hosts file holds, for the asynchronous resolver
// (hostip_ares.cc): c-ares reads the whole file for every lookup, while this
// index is read once and again only when the file changes (one stat per
// question; a file changed in the last seconds is read every time), and
// tells which names the file cannot answer, so that their lookups may go
// to DNS straight away. It errs only towards "may answer".
// One index belongs to one resolver channel record; no locking.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

// What tells one state of a file from another.
struct FileStamp {
  bool exists;
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime;
  struct timespec ctime;
};

// The state of the file at path now (exists false when it cannot be stat'ed).
FileStamp Plix_file_stamp(const char* path);
// Whether two states are the same file unchanged (or both absent).
bool Plix_same_file_stamp(const FileStamp& a, const FileStamp& b);

struct HostsNames {
  const char* path;         // the file; a static text
  bool checked;             // the file's identity below is known
  bool usable;              // the words are indexed (else: ask the file)
  FileStamp stamp;          // the file's state when it was indexed
  char* text;               // owned: the words, each NUL-terminated
  std::uint32_t* words;     // owned: offsets of the words in text, sorted
  std::size_t count;
};

// Sets up an empty index of the file at path.
void Plix_hosts_init(HostsNames* hosts, const char* path);

// Whether a lookup of the name with the "hosts file, then DNS" order might
// be answered without DNS: the name may be in the file as c-ares matches
// it (host names and aliases, whatever their case), it is a localhost
// name, or host aliases may rename it. False means the file holds no such
// name (or does not exist). Brings the index up to date first; when the
// file cannot be indexed (unreadable, over 16 MiB, out of memory, bytes
// beyond ASCII or NUL outside comments) the answer is always true.
bool Plix_hosts_may_answer(HostsNames* hosts, const char* name);

// Frees the index; it may be used again after Plix_hosts_init.
void Plix_hosts_clear(HostsNames* hosts);

#endif  // PLIX_LIB_CORE_HOSTIP_HOSTS_H
