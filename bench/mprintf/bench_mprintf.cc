// Times plix_msnprintf against the C library's snprintf on the kinds of
// text the library composes most: a request line, a header line with a
// 64-bit size, a float for the progress and write-out reports. Prints one
// line per case: ns per call for each and their ratio.

#include <chrono>
#include <cstdio>

#include "plix/mprintf.h"

namespace {

constexpr int kRounds = 300000;
volatile int g_sink;  // keeps the calls from being optimised away

template <class F>
double ns_per_call(F&& format_once) {
  char buf[256];
  int total = 0;
  for (int i = 0; i < kRounds / 10; ++i) total += format_once(buf, i);  // warm
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) total += format_once(buf, i);
  auto end = std::chrono::steady_clock::now();
  g_sink = total;
  return std::chrono::duration<double, std::nano>(end - start).count() /
         kRounds;
}

void report(const char* name, double plix_ns, double libc_ns) {
  std::printf("%-14s plix %7.1f ns/op  libc %7.1f ns/op  ratio %.2f\n", name,
              plix_ns, libc_ns, plix_ns / libc_ns);
}

}  // namespace

int main() {
  const char* path = "/downloads/archive/release-7.19.6.tar.gz";
  report("request-line",
         ns_per_call([&](char* b, int) {
           return plix_msnprintf(b, 256, "%s %s HTTP/%s\r\n", "GET", path,
                                 "1.1");
         }),
         ns_per_call([&](char* b, int) {
           return std::snprintf(b, 256, "%s %s HTTP/%s\r\n", "GET", path,
                                "1.1");
         }));
  report("header-line",
         ns_per_call([](char* b, int i) {
           return plix_msnprintf(b, 256, "%s: %lld\r\n", "Content-Length",
                                 1234567890123LL + i);
         }),
         ns_per_call([](char* b, int i) {
           return std::snprintf(b, 256, "%s: %lld\r\n", "Content-Length",
                                1234567890123LL + i);
         }));
  report("float",
         ns_per_call([](char* b, int i) {
           return plix_msnprintf(b, 256, "time_total: %.3f s", 0.125 + i);
         }),
         ns_per_call([](char* b, int i) {
           return std::snprintf(b, 256, "time_total: %.3f s", 0.125 + i);
         }));
  return 0;
}
