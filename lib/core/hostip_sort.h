#ifndef PLIX_LIB_CORE_HOSTIP_SORT_H
#define PLIX_LIB_CORE_HOSTIP_SORT_H
// Orders the addresses of a lookup for connecting, by the destination
// address selection rules of RFC 6724 section 6 (the subset c-ares applies
// to its getaddrinfo results: usable destination, matching scope, matching
// label, precedence, smaller scope, longest matching prefix for IPv6, then
// the order received), the source address for each destination being the
// one the system picks for a UDP socket connected to it. The asynchronous
// resolver asks c-ares for unsorted results and sorts here, so that a
// result of one address costs no probing at all.

struct AddressInfo;

// Sorts the list in place. A list of fewer than two addresses is left as
// it is; so is any list when a probe fails for a reason other than a
// missing address family (as c-ares does).
void Plix_sort_addresses(AddressInfo** list);

#endif  // PLIX_LIB_CORE_HOSTIP_SORT_H
