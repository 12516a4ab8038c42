// A top document's partners under top-k pairing: the documents ranked after it whose label
// differs from its own, in rank order, each with the argument of its pair's exp, -(sh - sl) for
// the higher-labelled document's score sh and the lower one's sl. A wide kernel compares sixteen
// documents at once and compresses the partners into place; it gives the plain loop's bits.
#pragma once

#include <cstdint>
#include <span>

namespace kestrum {

inline constexpr uint32_t kPartnerSlack = 16;

struct RankedGroup {
  std::span<const float> labels;  // by rank position
  std::span<const float> scores;  // by rank position
};

// Fills partners[0, n) and exp_args[0, n) for the document at rank position r and returns n;
// both must have room for the group's length plus kPartnerSlack, which a kernel may write past n.
// A NaN label keeps r on the higher side.
using ListPartners = uint32_t (*)(const RankedGroup& group, uint32_t r, uint32_t* partners,
                                  float* exp_args);

// The kernel for the kernels' current level; read once per run of many groups.
ListPartners partner_lister();
// The baseline kernel, which the wide one is compared with.
uint32_t list_partners_plain(const RankedGroup& group, uint32_t r, uint32_t* partners,
                             float* exp_args);

}  // namespace kestrum
