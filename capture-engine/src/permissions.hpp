// The microphone and system-audio permissions, and the one shareable-content request per process.
#pragma once

#include "result.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mirvo {

enum class MicrophoneAuthorization { notDetermined, restricted, denied, authorized };

// One capturable output: an audio sink. The first display is the default sink.
struct AudioDisplay {
    std::string sinkName;
};

struct ShareableContent {
    std::vector<AudioDisplay> displays;
};

// The system's permission answers. Answers come on threads of the authority's own, possibly
// late or never; each handler is called at most once.
class PermissionAuthority {
public:
    virtual ~PermissionAuthority() = default;
    virtual MicrophoneAuthorization microphoneAuthorization() = 0;
    virtual void requestMicrophoneAccess(std::function<void(bool granted)> answer) = 0;
    virtual void requestShareableContent(std::function<void(Result<ShareableContent>)> answer) = 0;
};

struct PermissionWaits {
    std::chrono::milliseconds microphone{30000};
    std::chrono::milliseconds screenCapture{30000};
};

// Thread-safe. Asks the authority for the shareable content and keeps the first answer that holds
// a display; until then every request that comes after an answer asks again.
class SystemPermissions {
public:
    explicit SystemPermissions(std::shared_ptr<PermissionAuthority> authority,
                               PermissionWaits waits = {});

    MicrophoneAuthorization microphoneAuthorization();

    // Blocks at most the microphone wait; false when refused or unanswered in time.
    bool requestMicrophoneAccess();

    // Asks for the microphone, then for the shareable content, each waited for a bounded time;
    // answers and failures are not reported.
    void requestSystemPermissions();

    // Asynchronous; done is called once, on the calling thread when the content is cached,
    // else on a thread of the authority. A request while another one waits for its answer fails
    // with "Screen recording permission was already requested."
    void shareableContent(std::function<void(Result<ShareableContent>)> done);

    // Waits for shareableContent at most the given time.
    Result<ShareableContent> shareableContentWaiting(std::chrono::milliseconds timeout);

private:
    // Shared with answer handlers, which may come after this object is gone.
    struct ScreenPermission {
        std::mutex screenPermissionLock;
        std::shared_ptr<const ShareableContent> cachedShareableContent;
        bool screenPermissionRequested = false;
    };

    std::shared_ptr<PermissionAuthority> authority_;
    PermissionWaits waits_;
    std::shared_ptr<ScreenPermission> screen_ = std::make_shared<ScreenPermission>();
};

// The process's permissions over the audio server (created on first use, never destroyed).
std::shared_ptr<SystemPermissions> systemPermissions();

} // namespace mirvo
