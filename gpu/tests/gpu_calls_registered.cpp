// The GPU's tests run its parts joined as the program joins them: the calls
// between them are registered before any test starts, as the program's
// start-up registers them.
#include "gpu/gsp/gsp.h"

namespace {

const bool registered = (gsp_register_calls(), true);

}  // namespace
