#ifndef PLIX_LIB_FTP_FTP_PARSE_H
#define PLIX_LIB_FTP_FTP_PARSE_H
// Readers of the texts FTP servers and users hand us: the EPSV and PASV
// replies, the directory in a PWD reply, the size in a 150 reply, and the
// address and port range of the active-mode option. Pure functions, no I/O.

#include <cstddef>

#include "plix/plix.h"

// The port of a 229 reply text "... (|||port|)": four equal delimiters
// around a number of 1 to 65535. False when the text is not of that form.
bool Plix_ftp_parse_epsv(const char* text, unsigned* port);

// The six numbers of a 227 reply, found at the first position where
// "a,b,c,d,p1,p2" reads completely; each must be 0 to 255. False when no
// position reads.
bool Plix_ftp_parse_227(const char* text, int numbers[6]);

// The directory of a 257 reply text (behind the code and blank): the text
// after the opening double quote up to the next single one, with doubled
// quotes standing for one; to the line end when no closing quote follows.
// *quoted is false (and the result null) when the text does not begin with
// a quote. Null also when memory runs out (*quoted true then).
char* Plix_ftp_parse_pwd(const char* text, bool* quoted);

// The size in a 150 reply text such as "... (1234 bytes)"; -1 when none.
plix_off_t Plix_ftp_size_from_150(const char* text);

// The active-mode option split into an address text (empty: the control
// connection's own address) and a port range (0, 0: any port).
struct FtpPortChoice {
  char address[64];
  unsigned low;
  unsigned high;
};
void Plix_ftp_parse_port_option(const char* option, FtpPortChoice* choice);

#endif  // PLIX_LIB_FTP_FTP_PARSE_H
