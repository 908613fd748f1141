/* Shares cookies and resolved names between easy handles.
 *
 *   share URL1 URL2
 *
 * Two handles fetch URL1 and then URL2. Both use one share handle that
 * holds the cookie store and the DNS cache, so a cookie set by the answer
 * to URL1 is sent with the request for URL2, and URL2's host name is not
 * looked up again. The lock functions guard the shared data with one
 * mutex per kind; they are needed as soon as handles of several threads
 * use the share. Prints the body of URL2. See plix_share(3). */

#include <pthread.h>
#include <stdio.h>

#include <plix/plix.h>

static pthread_mutex_t locks[PLIX_LOCK_DATA_LAST_];

static void lock(PLIX *handle, plix_lock_data data, plix_lock_access access,
                 void *userdata) {
  (void)handle;
  (void)access;
  (void)userdata;
  pthread_mutex_lock(&locks[data]);
}

static void unlock(PLIX *handle, plix_lock_data data, void *userdata) {
  (void)handle;
  (void)userdata;
  pthread_mutex_unlock(&locks[data]);
}

/* Fetches url with a new handle attached to share; the body goes to out. */
static PLIXcode fetch(PLIXSH *share, const char *url, FILE *out) {
  PLIXcode result;
  PLIX *handle = plix_easy_init();
  if (!handle) return PLIXE_NO_MEMORY;
  plix_easy_setopt(handle, PLIXOPT_URL, url);
  plix_easy_setopt(handle, PLIXOPT_SHARE_HANDLE, share);
  /* An empty cookie file name turns the cookie engine on without reading
   * a file. */
  plix_easy_setopt(handle, PLIXOPT_COOKIEFILE, "");
  plix_easy_setopt(handle, PLIXOPT_WRITEDATA, out);
  result = plix_easy_perform(handle);
  plix_easy_cleanup(handle);
  return result;
}

int main(int argc, char **argv) {
  PLIXSH *share;
  PLIXcode result;
  FILE *discard;
  int i;

  if (argc != 3) {
    fprintf(stderr, "usage: %s URL1 URL2\n", argv[0]);
    return 2;
  }
  if (plix_global_init(PLIX_GLOBAL_ALL) != PLIXE_OK) return 1;
  for (i = 0; i < PLIX_LOCK_DATA_LAST_; i++) pthread_mutex_init(&locks[i], NULL);
  share = plix_share_init();
  if (!share) return 1;
  plix_share_setopt(share, PLIXSHOPT_LOCKFUNC, lock);
  plix_share_setopt(share, PLIXSHOPT_UNLOCKFUNC, unlock);
  plix_share_setopt(share, PLIXSHOPT_SHARE, (long)PLIX_LOCK_DATA_COOKIE);
  plix_share_setopt(share, PLIXSHOPT_SHARE, (long)PLIX_LOCK_DATA_DNS);

  discard = fopen("/dev/null", "wb");
  result = fetch(share, argv[1], discard ? discard : stdout);
  if (discard) fclose(discard);
  if (result == PLIXE_OK) result = fetch(share, argv[2], stdout);
  if (result != PLIXE_OK)
    fprintf(stderr, "failed: %s\n", plix_easy_strerror(result));

  /* A share is cleaned up after every handle that used it. */
  plix_share_cleanup(share);
  for (i = 0; i < PLIX_LOCK_DATA_LAST_; i++) pthread_mutex_destroy(&locks[i]);
  plix_global_cleanup();
  return result == PLIXE_OK ? 0 : 1;
}
