// The pool's state, for the C++ tests only.
#pragma once

namespace zuli::testing {

// Number of workers started so far.
int started_workers();

}  // namespace zuli::testing
