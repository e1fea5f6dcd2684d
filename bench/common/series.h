// Series: the timings of one figure over a benchmark's rounds, with the
// order statistics the benchmarks print.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace lumra::benchutil {

class Series {
 public:
  void Add(double v) { values_.push_back(v); }
  bool empty() const { return values_.empty(); }
  size_t size() const { return values_.size(); }
  double Median() const {
    if (values_.empty()) return 0;
    std::vector<double> v = Sorted();
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  // Percentile p (0 to 100) by the nearest rank: the smallest value that
  // at least p % of the values do not exceed.
  double Percentile(double p) const {
    if (values_.empty()) return 0;
    std::vector<double> v = Sorted();
    const double rank = std::ceil(p / 100.0 * static_cast<double>(v.size()));
    const size_t at = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return v[std::min(at, v.size() - 1)];
  }
  double Min() const {
    return values_.empty() ? 0 : *std::min_element(values_.begin(), values_.end());
  }
  double Max() const {
    return values_.empty() ? 0 : *std::max_element(values_.begin(), values_.end());
  }

 private:
  std::vector<double> Sorted() const {
    std::vector<double> v = values_;
    std::sort(v.begin(), v.end());
    return v;
  }

  std::vector<double> values_;
};

}  // namespace lumra::benchutil
