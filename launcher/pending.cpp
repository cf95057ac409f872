// Stand-ins for the launcher's later parts until they are built: there is
// no saves import; no randomizer task exists to end.
#include "launcher/pending.h"

namespace launcher {

void ChooseSaves() {}

void ImportSaves() {}

void DismissSaves() {}

void CancelRandomizer() {}

}  // namespace launcher
