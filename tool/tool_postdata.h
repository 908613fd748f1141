#ifndef PLIX_TOOL_POSTDATA_H
#define PLIX_TOOL_POSTDATA_H
// POST data of -d, --data-ascii, --data-binary and --data-urlencode: turns
// one option argument into one piece (text, file contents or URL-encoded
// content) and joins it to ToolConfig::post_fields with "&". Called by the
// option parser. Binary pieces may hold zero bytes; whenever one takes
// part, post_field_size is kept equal to the whole joined length, so the
// body sent is exactly the bytes joined and never more.

#include "tool_getparam.h"

struct ToolConfig;

enum class PostDataKind {
  kText,       // -d, --data-ascii: "@file" read line by line
  kBinary,     // --data-binary: "@file" read unchanged
  kUrlEncode,  // --data-urlencode: content escaped
};

// Adds the piece that `argument` stands for.
OptionError add_post_data(ToolConfig *config, PostDataKind kind,
                          const char *argument);

#endif  // PLIX_TOOL_POSTDATA_H
