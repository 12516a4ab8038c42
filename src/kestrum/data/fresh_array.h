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

// Asks the system to back the whole huge pages inside [data, data + bytes) with huge pages once
// they are first touched. Only advice: where the system declines, the pages are simply small.
inline void advise_huge_pages(void* data, size_t bytes) {
#ifdef __linux__
  constexpr uintptr_t kHugePage = uintptr_t{1} << 21;
  const auto at = reinterpret_cast<uintptr_t>(data);
  const auto begin = (at + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (at + bytes) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// Resizes `v` to `n` elements, value-initialised unless its allocator says otherwise, its new
// storage advised to huge pages first.
template <class T, class A>
void resize_fresh(std::vector<T, A>& v, size_t n) {
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(T));
  v.resize(n);
}

// Resizes `v` to `n` copies of `value`, its new storage advised to huge pages first.
template <class T, class A>
void resize_fresh(std::vector<T, A>& v, size_t n, const T& value) {
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(T));
  v.resize(n, value);
}

// Makes `v` a copy of `from`, its storage advised to huge pages first.
template <class T>
void assign_fresh(std::vector<T>& v, const std::vector<T>& from) {
  v.clear();
  v.reserve(from.size());
  advise_huge_pages(v.data(), from.size() * sizeof(T));
  v.assign(from.begin(), from.end());
}

}  // namespace kestrum
