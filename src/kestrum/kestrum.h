// The one header a caller includes: the training entry points and their result, the parameter
// records, the data matrix and the error type.
#pragma once

#include "kestrum/api.h"                  // IWYU pragma: export
#include "kestrum/data/dmatrix.h"         // IWYU pragma: export
#include "kestrum/error.h"                // IWYU pragma: export
#include "kestrum/parameters/training.h"  // IWYU pragma: export
