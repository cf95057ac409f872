// Stand-ins for the launcher's later parts until they are built: no release
// is offered and no release check or update runs; the session logs list is
// empty; there is no saves import; no HD pack download or randomizer task
// exists to end.
#include "launcher/pending.h"

namespace launcher {

bool ReadReleases(const std::string&, bool) {
    return false;
}

void StartReleaseCheck() {}

void StartUpdate() {}

std::vector<EMBR::SessionLogEntry> ListSessionLogs() {
    return {};
}

void ChooseSaves() {}

void ImportSaves() {}

void DismissSaves() {}

void CancelPackDownload() {}

void CancelRandomizer() {}

}  // namespace launcher
