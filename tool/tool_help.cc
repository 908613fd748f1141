// --help and --version output.

#include "tool_help.h"

#include <cstdio>

#include "plix/plix.h"

namespace {

// One option line of --help, in alphabetical order of the long name.
struct HelpLine {
  char short_letter;        // '\0' when the option has none
  const char *name;         // "--name" and the argument placeholder
  const char *description;  // with the protocol marker where one applies
};

constexpr HelpLine kHelpLines[] = {
    {'h', "--help", "This help text"},
    {'o', "--output <file>", "Write output to <file> instead of stdout"},
    {'O', "--remote-name", "Write output to a file named as the remote file"},
    {'\0', "--remote-name-all", "Use the remote file name for all URLs"},
    {'S', "--show-error", "Show error. With -s, make plix show errors when they occur"},
    {'s', "--silent", "Silent mode. Don't output anything"},
    {'\0', "--url <URL>", "Set URL to work with"},
    {'v', "--verbose", "Make the operation more talkative"},
    {'V', "--version", "Show version number and quit"},
};

// Descriptions start in this column when the option's name leaves room.
constexpr int kHelpColumn = 20;

// Feature bits of the version record with the names --version shows, in
// the order they are shown.
struct FeatureName {
  const char *name;
  int bit;
};

constexpr FeatureName kFeatureNames[] = {
    {"AsynchDNS", PLIX_VERSION_ASYNCHDNS},
    {"Debug", PLIX_VERSION_DEBUG},
    {"TrackMemory", PLIX_VERSION_TRACKMEMORY},
    {"GSS-Negotiate", PLIX_VERSION_GSSNEGOTIATE},
    {"IDN", PLIX_VERSION_IDN},
    {"IPv6", PLIX_VERSION_IPV6},
    {"Largefile", PLIX_VERSION_LARGEFILE},
    {"NTLM", PLIX_VERSION_NTLM},
    {"SPNEGO", PLIX_VERSION_SPNEGO},
    {"SSL", PLIX_VERSION_SSL},
    {"SSPI", PLIX_VERSION_SSPI},
    {"krb4", PLIX_VERSION_KERBEROS4},
    {"libz", PLIX_VERSION_LIBZ},
    {"CharConv", PLIX_VERSION_CONV},
};

}  // namespace

const char *build_host() {
  const plix_version_info_data *info = plix_version_info(PLIXVERSION_NOW);
  return (info && info->host) ? info->host : "unknown";
}

int library_features() {
  static const plix_version_info_data *info =
      plix_version_info(PLIXVERSION_NOW);
  return info ? info->features : 0;
}

void print_help() {
  puts("Usage: plix [options...] <url>");
  puts("Options: (H) means HTTP/HTTPS only, (F) means FTP only");
  for (const HelpLine &line : kHelpLines) {
    char head[64];
    if (line.short_letter)
      plix_msnprintf(head, sizeof(head), " -%c/%s", line.short_letter,
                     line.name);
    else
      plix_msnprintf(head, sizeof(head), "    %s", line.name);
    plix_mprintf("%-*s %s\n", kHelpColumn - 1, head, line.description);
  }
  puts(" -q                 If used as the first parameter disables .plixrc");
}

void print_version() {
  const plix_version_info_data *info = plix_version_info(PLIXVERSION_NOW);
  plix_mprintf("plix 7.19.6 (%s) %s\n", build_host(), plix_version());
  if (!info) return;
  if (info->protocols && info->protocols[0]) {
    plix_mprintf("Protocols: ");
    for (const char *const *name = info->protocols; *name; name++)
      plix_mprintf("%s ", *name);
    plix_mprintf("\n");
  }
  if (info->features) {
    plix_mprintf("Features: ");
    for (const FeatureName &feature : kFeatureNames) {
      if (info->features & feature.bit) plix_mprintf("%s ", feature.name);
    }
    plix_mprintf("\n");
  }
}
