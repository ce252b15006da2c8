// A stand-in for libFuzzer's driver where the compiler has none (g++): runs
// the target on a bounded number of pseudo-random inputs, half of them
// mutations of small JSON documents, so CI exercises the same target.
//   usage: <target> [-runs=N] [-seed=S]
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// One generator, seeded from the command line, makes every choice, so the same build replays the
// same inputs for the same seed and run count. Even rounds send raw bytes and odd rounds send an
// edited seed document. The target's return value is ignored, so a fault shows only by ending the
// process before the closing message is printed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  long runs = 20000;
  unsigned long seed = 1;
  for (int i = 1; i < argc; ++i) {
    // Text without a leading number converts to 0, which here means no rounds at all. Arguments
    // matching neither prefix are ignored.
    if (std::strncmp(argv[i], "-runs=", 6) == 0) runs = std::atol(argv[i] + 6);
    if (std::strncmp(argv[i], "-seed=", 6) == 0) seed = std::strtoul(argv[i] + 6, nullptr, 10);
  }
  const std::vector<std::string> seeds = {
      R"({"type":"group","value":[{"type":"text","value":"x"},{"type":"number","value":1e308}]})",
      R"({"kind":"image","loc":{"at":"remote","file":"","url":"u"},"key":"k","secs":1.5,"width":3})",
      R"({"name":"t","inputs":[{"key":"a","type":"text"}],"nodes":[{"id":"s","type":"start"},)"
      R"({"id":"b","type":"foreach","parent":"b"},{"id":"e","type":"end","params":{"label":"{{s.a}}"}}],)"
      R"("edges":[[["s","a"],["e","title"]],[["b","item"],["b","collect"]]]})",
      R"({"version":1,"categories":[{"key":"k","label":"l"}],"nodes":[["t","l","k","cloud"]]})",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]",
  };
  std::mt19937_64 rng(seed);
  std::string buf;
  for (long r = 0; r < runs; ++r) {
    if (r % 2 == 0) {
      buf.assign(rng() % 512, '\0');
      for (auto& c : buf) c = static_cast<char>(rng());
    } else {
      buf = seeds[rng() % seeds.size()];
      // Counting from 0..7 down through 0 gives one to eight edits. An emptied buffer ends them
      // early, because the modulo by its size would divide by zero.
      for (int m = static_cast<int>(rng() % 8); m >= 0 && !buf.empty(); --m) {
        std::size_t at = rng() % buf.size();
        switch (rng() % 4) {
          case 0: buf[at] = static_cast<char>(rng()); break;
          case 1: buf.erase(at, 1 + rng() % 4); break;
          case 2: buf.insert(at, buf.substr(rng() % buf.size(), 1 + rng() % 16)); break;
          default: buf.insert(at, 1, "{}[]\",:0e-.\\"[rng() % 12]); break;
        }
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size());
  }
  std::printf("%ld runs done\n", runs);
  return 0;
}
