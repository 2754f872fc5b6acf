// Stands in for the recording session's rotation until it is built: no recording runs.
#include "pending_rotation.hpp"

namespace mirvo {

Result<std::optional<PendingRotation>> rotateRunningRecording() {
    return std::optional<PendingRotation>{};
}

} // namespace mirvo
