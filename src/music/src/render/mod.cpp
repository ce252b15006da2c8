#include "kavro_music/render/mod.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kavro_music::render {

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  const std::size_t n = values.size();
  double x = p / 100.0 * static_cast<double>(n - 1);
  // Percents outside 0..100 (or not a number) would select outside the list:
  // stay at its ends.
  if (!(x > 0.0)) x = 0.0;
  if (x > static_cast<double>(n - 1)) x = static_cast<double>(n - 1);
  const double fk = std::floor(x);
  const auto k = static_cast<std::size_t>(fk);
  auto kth = values.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(values.begin(), kth, values.end());
  const double a = *kth;
  double b = a;
  if (k < n - 1) b = *std::min_element(kth + 1, values.end());
  return a + (x - fk) * (b - a);
}

}  // namespace kavro_music::render
