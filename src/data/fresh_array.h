// Sizing the large arrays of the data layer. A fresh array of many megabytes costs one page fault
// per 4 KiB on first touch, which can dominate building it; huge pages cut that 512-fold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace kestrum {

// Resizes `v` to `n` copies of `value`, first asking the system to back its new storage with huge
// pages. Only advice: where the system declines, the pages are simply small.
template <class T>
void resize_fresh(std::vector<T>& v, size_t n, const T& value = T{}) {
  v.reserve(n);
#ifdef __linux__
  constexpr uintptr_t kHugePage = uintptr_t{1} << 21;
  const auto begin = (reinterpret_cast<uintptr_t>(v.data()) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = reinterpret_cast<uintptr_t>(v.data() + n) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
  v.resize(n, value);
}

}  // namespace kestrum
