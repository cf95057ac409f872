// Stand-ins for the launcher's later parts until they are built: no release
// is offered and no release check or update runs.
#include "launcher/pending.h"

namespace launcher {

bool ReadReleases(const std::string&, bool) {
    return false;
}

void StartReleaseCheck() {}

void StartUpdate() {}

}  // namespace launcher
