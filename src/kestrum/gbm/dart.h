// The settings of a `dart` fit's dropout; GBTree holds them and runs the dropout (dart.cpp).
#pragma once

namespace kestrum {

// Dropout of a `dart` fit; a `gbtree` fit has none.
struct DartSettings {
  float rate_drop = 0.0f;
  float skip_drop = 0.0f;
  float eta = 0.3f;  // the tree record's learning rate
  bool weighted = false;
  bool forest = false;  // forest normalisation instead of tree normalisation
  bool force_one_drop = false;
};

}  // namespace kestrum
