// Shared helpers of the score renderer.
#pragma once

#include <vector>

namespace kavro_music::render {

// The p-th percentile (p in 0..100) with linear interpolation between the two
// neighbouring order statistics; 0 for an empty list. Selects instead of
// sorting.
double percentile(std::vector<double> values, double p);

}  // namespace kavro_music::render
