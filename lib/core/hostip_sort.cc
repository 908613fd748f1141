// RFC 6724 destination address ordering for lookup results (see the header).
// The policy table is the RFC's default one (section 2.1); IPv4 addresses
// take the labels and precedence of their IPv4-mapped form. The sort is
// the C library's qsort over records of the same shape as c-ares's, with a
// comparison that ends with the order received, so that equal inputs give
// equal orders.

#include "core/hostip_sort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/hostip.h"
#include "support/memory.h"

namespace {

constexpr int kScopeNodeLocal = 0x01;
constexpr int kScopeLinkLocal = 0x02;
constexpr int kScopeSiteLocal = 0x05;
constexpr int kScopeGlobal = 0x0e;

union SocketAddress {
  struct sockaddr sa;
  struct sockaddr_in sa4;
  struct sockaddr_in6 sa6;
};

struct SortElement {
  AddressInfo* ai;
  int has_src_addr;
  SocketAddress src_addr;
  int original_order;
};

const struct in6_addr& v6(const struct sockaddr* addr) {
  return reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_addr;
}

bool is_loopback6(const struct in6_addr& a) { return IN6_IS_ADDR_LOOPBACK(&a); }
bool is_v4mapped(const struct in6_addr& a) { return IN6_IS_ADDR_V4MAPPED(&a); }
bool is_6to4(const struct in6_addr& a) { return a.s6_addr[0] == 0x20 && a.s6_addr[1] == 0x02; }
bool is_teredo(const struct in6_addr& a) {
  return a.s6_addr[0] == 0x20 && a.s6_addr[1] == 0x01 && a.s6_addr[2] == 0 && a.s6_addr[3] == 0;
}
bool is_ula(const struct in6_addr& a) { return (a.s6_addr[0] & 0xfe) == 0xfc; }
bool is_v4compat(const struct in6_addr& a) { return IN6_IS_ADDR_V4COMPAT(&a); }
bool is_sitelocal(const struct in6_addr& a) { return IN6_IS_ADDR_SITELOCAL(&a); }
bool is_6bone(const struct in6_addr& a) { return a.s6_addr[0] == 0x3f && a.s6_addr[1] == 0xfe; }

int get_scope(const struct sockaddr* addr) {
  if (addr->sa_family == AF_INET6) {
    const struct in6_addr& a = v6(addr);
    if (IN6_IS_ADDR_MULTICAST(&a)) return a.s6_addr[1] & 0x0f;
    if (is_loopback6(a) || IN6_IS_ADDR_LINKLOCAL(&a)) return kScopeLinkLocal;
    if (is_sitelocal(a)) return kScopeSiteLocal;
    return kScopeGlobal;
  }
  if (addr->sa_family == AF_INET) {
    const unsigned long na =
        ntohl(reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr.s_addr);
    // 127.0.0.0/8 and 169.254.0.0/16; every other IPv4 address is global.
    if ((na & 0xff000000UL) == 0x7f000000UL || (na & 0xffff0000UL) == 0xa9fe0000UL)
      return kScopeLinkLocal;
    return kScopeGlobal;
  }
  return kScopeNodeLocal;
}

int get_label(const struct sockaddr* addr) {
  if (addr->sa_family == AF_INET) return 4;
  if (addr->sa_family != AF_INET6) return 1;
  const struct in6_addr& a = v6(addr);
  if (is_loopback6(a)) return 0;
  if (is_v4mapped(a)) return 4;
  if (is_6to4(a)) return 2;
  if (is_teredo(a)) return 5;
  if (is_ula(a)) return 13;
  if (is_v4compat(a)) return 3;
  if (is_sitelocal(a)) return 11;
  if (is_6bone(a)) return 12;
  return 1;
}

int get_precedence(const struct sockaddr* addr) {
  if (addr->sa_family == AF_INET) return 35;
  if (addr->sa_family != AF_INET6) return 1;
  const struct in6_addr& a = v6(addr);
  if (is_loopback6(a)) return 50;
  if (is_v4mapped(a)) return 35;
  if (is_6to4(a)) return 30;
  if (is_teredo(a)) return 5;
  if (is_ula(a)) return 3;
  if (is_v4compat(a) || is_sitelocal(a) || is_6bone(a)) return 1;
  return 40;
}

int common_prefix_len(const struct in6_addr& a1, const struct in6_addr& a2) {
  for (unsigned i = 0; i < sizeof a1.s6_addr; ++i) {
    if (a1.s6_addr[i] == a2.s6_addr[i]) continue;
    int x = a1.s6_addr[i] ^ a2.s6_addr[i];
    for (int j = 0; j < CHAR_BIT; ++j) {
      if (x & (1 << (CHAR_BIT - 1))) return static_cast<int>(i) * CHAR_BIT + j;
      x <<= 1;
    }
  }
  return static_cast<int>(sizeof a1.s6_addr) * CHAR_BIT;
}

extern "C" int compare_elements(const void* p1, const void* p2) {
  const auto* a1 = static_cast<const SortElement*>(p1);
  const auto* a2 = static_cast<const SortElement*>(p2);
  // Rule 1: avoid unusable destinations.
  if (a1->has_src_addr != a2->has_src_addr) return a2->has_src_addr - a1->has_src_addr;

  // Rule 2: prefer matching scope.
  const int scope_src1 = a1->has_src_addr ? get_scope(&a1->src_addr.sa) : kScopeNodeLocal;
  const int scope_dst1 = get_scope(a1->ai->addr);
  const int scope_src2 = a2->has_src_addr ? get_scope(&a2->src_addr.sa) : kScopeNodeLocal;
  const int scope_dst2 = get_scope(a2->ai->addr);
  const int scope_match1 = scope_src1 == scope_dst1;
  const int scope_match2 = scope_src2 == scope_dst2;
  if (scope_match1 != scope_match2) return scope_match2 - scope_match1;

  // Rules 3 and 4 (deprecated and home addresses) need what the system
  // does not tell.

  // Rule 5: prefer matching label.
  const int label_src1 = a1->has_src_addr ? get_label(&a1->src_addr.sa) : 1;
  const int label_dst1 = get_label(a1->ai->addr);
  const int label_src2 = a2->has_src_addr ? get_label(&a2->src_addr.sa) : 1;
  const int label_dst2 = get_label(a2->ai->addr);
  const int label_match1 = label_src1 == label_dst1;
  const int label_match2 = label_src2 == label_dst2;
  if (label_match1 != label_match2) return label_match2 - label_match1;

  // Rule 6: prefer higher precedence.
  const int precedence1 = get_precedence(a1->ai->addr);
  const int precedence2 = get_precedence(a2->ai->addr);
  if (precedence1 != precedence2) return precedence2 - precedence1;

  // Rule 7 (native transport) needs what the system does not tell.

  // Rule 8: prefer smaller scope.
  if (scope_dst1 != scope_dst2) return scope_dst1 - scope_dst2;

  // Rule 9: longest matching prefix, IPv6 only.
  if (a1->has_src_addr && a1->ai->family == AF_INET6 && a2->has_src_addr &&
      a2->ai->family == AF_INET6) {
    const int prefix1 = common_prefix_len(a1->src_addr.sa6.sin6_addr, v6(a1->ai->addr));
    const int prefix2 = common_prefix_len(a2->src_addr.sa6.sin6_addr, v6(a2->ai->addr));
    if (prefix1 != prefix2) return prefix2 - prefix1;
  }

  // Rule 10: keep the order received.
  return a1->original_order - a2->original_order;
}

// The source address the system would use towards the destination: 1 when
// found, 0 when the destination cannot be reached (or its family is not
// supported), -1 when the probe itself fails.
int find_src_addr(const AddressInfo* ai, SocketAddress* src) {
  socklen_t length;
  switch (ai->family) {
    case AF_INET: length = sizeof(struct sockaddr_in); break;
    case AF_INET6: length = sizeof(struct sockaddr_in6); break;
    default: return 0;
  }
  if (!ai->addr || ai->addrlen < length) return 0;
  const int probe = socket(ai->family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (probe < 0) return errno == EAFNOSUPPORT ? 0 : -1;
  int rc;
  do {
    rc = connect(probe, ai->addr, length);
  } while (rc == -1 && errno == EINTR);
  if (rc == -1) {
    close(probe);
    return 0;
  }
  rc = getsockname(probe, &src->sa, &length);
  close(probe);
  return rc == 0 ? 1 : -1;
}

}  // namespace

void Plix_sort_addresses(AddressInfo** list) {
  std::size_t count = 0;
  for (const AddressInfo* ai = *list; ai; ai = ai->next) ++count;
  if (count < 2) return;
  auto* elements = static_cast<SortElement*>(Plix_ccalloc(count, sizeof(SortElement)));
  // Without room the order received stays, as when a probe fails.
  if (!elements) return;
  std::size_t i = 0;
  for (AddressInfo* ai = *list; ai; ai = ai->next, ++i) {
    elements[i].ai = ai;
    elements[i].original_order = static_cast<int>(i);
    elements[i].has_src_addr = find_src_addr(ai, &elements[i].src_addr);
    if (elements[i].has_src_addr == -1) {
      Plix_cfree(elements);
      return;
    }
  }
  std::qsort(elements, count, sizeof(SortElement), compare_elements);
  AddressInfo** tail = list;
  for (i = 0; i < count; ++i) {
    *tail = elements[i].ai;
    tail = &elements[i].ai->next;
  }
  *tail = nullptr;
  Plix_cfree(elements);
}
