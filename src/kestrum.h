// The one header a caller includes: the training entry points and their result, the parameter
// records, the data matrix and the error type.
#pragma once

#include "api.h"                  // IWYU pragma: export
#include "data/dmatrix.h"         // IWYU pragma: export
#include "error.h"                // IWYU pragma: export
#include "parameters/training.h"  // IWYU pragma: export
#include "predictor/predictor.h"  // IWYU pragma: export
