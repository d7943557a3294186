// How long reading a wide JSON object takes: objects of 40,000 to 130,000 members (the last one
// a 1 MiB service reply at its size limit), each parsed five times; prints the best time.
//
//   build/bench/bench_json_wide
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "jsonutil/jsonutil.h"

int main() {
  for (int members : {40'000, 80'000, 130'000}) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    text += "}";
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
      auto start = std::chrono::steady_clock::now();
      auto parsed = ks::jsonutil::ParseDocument(text);
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (!parsed || parsed->size() != static_cast<std::size_t>(members)) {
        std::fprintf(stderr, "parse failed\n");
        return 1;
      }
      best = std::min(best, took.count());
    }
    std::printf("%7d members, %7zu bytes: %.3f s\n", members, text.size(), best);
  }
  return 0;
}
