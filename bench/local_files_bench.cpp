// Path resolution in the authorised folders: a path of 4,000 bytes, near the
// longest the system takes, made of about 1,330 existing folders (each call
// walks them all), and a 12 KB path, which is refused before any
// file-system work.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kavro_desktop/files/local_files.h"

namespace {

namespace fs = std::filesystem;
namespace lf = kavro_desktop::local_files;

// A temporary root holding "up" nested as deep as a 4,000-byte path allows.
struct DeepRoot {
  fs::path root;
  std::string deepest;
  DeepRoot() {
    char pattern[] = "/tmp/kavro-resolve-XXXXXX";
    root = fs::canonical(::mkdtemp(pattern));
    deepest = root.string();
    while (deepest.size() + 3 <= 4000) deepest += "/up";
    // Created level by level: the whole text may exceed what one call takes.
    std::string rest = deepest.substr(root.string().size());
    fs::current_path(root);
    for (std::size_t n = 0; n + 3 <= rest.size(); n += 3) {
      fs::create_directory("up");
      fs::current_path("up");
    }
    fs::current_path("/");
  }
  ~DeepRoot() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_ResolveFourKilobytesOfExistingFolders(benchmark::State& state) {
  DeepRoot deep;
  lf::Roots roots{deep.root};
  for (auto _ : state) {
    auto resolved = lf::resolve_in_roots(deep.deepest, roots);
    if (!resolved.ok()) state.SkipWithError(resolved.error().chain().c_str());
    benchmark::DoNotOptimize(resolved);
  }
  const auto names = (deep.deepest.size() - deep.root.string().size()) / 3;
  state.counters["components"] = static_cast<double>(names);
}
BENCHMARK(BM_ResolveFourKilobytesOfExistingFolders)->Unit(benchmark::kMillisecond);

void BM_RefuseTwelveKilobytes(benchmark::State& state) {
  DeepRoot deep;
  lf::Roots roots{deep.root};
  std::string path = deep.root.string();
  while (path.size() < 12 * 1024) path += "/up";
  for (auto _ : state) {
    auto resolved = lf::resolve_in_roots(path, roots);
    if (resolved.ok()) state.SkipWithError("a 12 KB path was resolved");
    benchmark::DoNotOptimize(resolved);
  }
}
BENCHMARK(BM_RefuseTwelveKilobytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
