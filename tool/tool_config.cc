// The settings record: string setting, request-kind selection, the URL list
// and the final release.

#include "tool_config.h"

#include <cstdlib>
#include <cstring>

#include "tool_msgs.h"
#include "tool_setopt.h"
#include "tool_text.h"

// Replaces the string that *field owns with a private copy of text. The old value is freed before
// the copy is made, so text must not point into it. A null text just clears the field and counts
// as success; false means the copy could not be allocated, and the field is then null.
bool set_string(char **field, const char *text) {
  free(*field);
  *field = nullptr;
  if (!text) return true;
  *field = strdup(text);
  return *field != nullptr;
}

// The first kind chosen sticks: asking for the same one again succeeds, while a different one
// warns and leaves *field as it was.
bool set_request_kind(ToolConfig *config, long kind, long *field) {
  if (*field != kRequestNone && *field != kind) {
    warn(config, "You can only select one HTTP request!\n");
    return false;
  }
  *field = kind;
  return true;
}

// The new node belongs to the list, and calloc leaves the members not set here zero. On allocation
// failure the list is unchanged.
UrlNode *append_url_node(ToolConfig *config) {
  UrlNode *node = static_cast<UrlNode *>(calloc(1, sizeof(UrlNode)));
  if (!node) return nullptr;
  node->flags = config->default_node_flags;
  if (config->url_last)
    config->url_last->next = node;
  else
    config->url_list = node;
  config->url_last = node;
  return node;
}

// Resumes at *cursor, or at the head when it is null, and skips nodes that have flag set. With
// nodes A (flag set) and B (clear), it returns B and leaves the cursor there; the node is not
// marked here, so until flag is set on B the next call returns B again. An appended node leaves
// the cursor null, so the next search starts from the head.
UrlNode *find_node_without(ToolConfig *config, UrlNode **cursor, long flag) {
  if (!*cursor) *cursor = config->url_list;
  while (*cursor && ((*cursor)->flags & flag)) *cursor = (*cursor)->next;
  if (*cursor) return *cursor;
  return append_url_node(config);
}

void free_url_node(UrlNode *node) {
  if (!node) return;
  free(node->url);
  free(node->outfile);
  free(node->infile);
  free(node);
}

void free_url_list(ToolConfig *config) {
  UrlNode *node = config->url_list;
  while (node) {
    // Read before the node is freed, since next lives inside it.
    UrlNode *next = node->next;
    free_url_node(node);
    node = next;
  }
  config->url_list = nullptr;
  config->url_last = nullptr;
  // Both cursors may point at nodes just freed; null makes find_node_without start afresh.
  config->url_get_cursor = nullptr;
  config->url_out_cursor = nullptr;
}

namespace {

void release_string(char **field) {
  free(*field);
  *field = nullptr;
}

void release_list(struct plix_slist **list) {
  plix_slist_free_all(*list);
  *list = nullptr;
}

// Releases the multipart form parts built from -F and --form-string.
void release_form_list(ToolConfig *config) {
  plix_formfree(config->form_post);
  config->form_post = nullptr;
  config->form_last = nullptr;
}

}  // namespace

// Each pointer is nulled once released, so a second call finds nothing left to free. A newly added
// owned string or list must be entered in the arrays here, or it leaks.
void release_config(ToolConfig *config) {
  char **strings[] = {
      &config->random_file,     &config->egd_file,
      &config->cookie,          &config->cookie_jar,
      &config->cookie_file,     &config->post_fields,
      &config->referer,         &config->header_file,
      &config->ftp_port,        &config->interface_name,
      &config->range,           &config->user_password,
      &config->proxy_user_password, &config->proxy,
      &config->no_proxy,        &config->dns_servers,
      &config->cipher_list,
      &config->cert,            &config->cert_type,
      &config->ca_cert,         &config->ca_path,
      &config->key,             &config->key_type,
      &config->key_password,    &config->public_key,
      &config->host_public_md5, &config->engine,
      &config->custom_request,  &config->krb_level,
      &config->trace_file,      &config->write_out,
      &config->socks_proxy,     &config->ftp_account,
      &config->ftp_alternative_to_user, &config->source_output_file,
      &config->known_hosts,
  };
  for (char **field : strings) release_string(field);
  config->known_hosts_looked_up = false;

  struct plix_slist **lists[] = {&config->quote, &config->post_quote,
                                 &config->pre_quote, &config->headers,
                                 &config->telnet_options, &config->resolve};
  for (struct plix_slist **list : lists) release_list(list);

  release_form_list(config);
  free_url_list(config);

  if (config->easy_handle) {
    setopt_remember(nullptr);
    plix_easy_cleanup(config->easy_handle);
    config->easy_handle = nullptr;
  }
}

bool output_expected(const char *url, const char *upload_file) {
  if (!upload_file) return true;
  if (ascii_nequal(url, "http://", 7)) return true;
  if (ascii_nequal(url, "https://", 8)) return true;
  return false;
}
