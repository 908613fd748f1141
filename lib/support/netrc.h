#ifndef PLIX_LIB_SUPPORT_NETRC_H
#define PLIX_LIB_SUPPORT_NETRC_H
// The netrc reader: looks up the login name and password of a host in a
// netrc file ("machine H login U password P" entries). Called by the
// connection set-up when the netrc option asks for it. It owns nothing
// beyond the call; the file is opened and closed within it. Prints no
// messages; the caller reports a host that was not found.

// Fills login and password (buffers of kCredentialSize bytes; each value is
// cut at 63 characters) from the entry of host in netrc_file, or in
// "$HOME/.netrc" when netrc_file is null. A login that is not empty on entry
// asks for the password of that login only. Returns 0 when an entry for the
// host was found, 1 when not (also when the file cannot be opened), -1 when
// no home directory is known or memory runs out.
int Plix_parsenetrc(const char* host, char* login, char* password,
                    const char* netrc_file);

#endif  // PLIX_LIB_SUPPORT_NETRC_H
