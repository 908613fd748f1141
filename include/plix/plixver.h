#ifndef PLIX_PLIXVER_H
#define PLIX_PLIXVER_H
/* Version of the plix library: the text, its parts and the packed number
 * (major, minor and patch as bytes). */

#define PLIX_VERSION "7.19.6"
#define PLIX_VERSION_MAJOR 7
#define PLIX_VERSION_MINOR 19
#define PLIX_VERSION_PATCH 6
#define PLIX_VERSION_NUM 0x071306

#endif /* PLIX_PLIXVER_H */
