#include "platform/protector.h"

namespace dovrik::platform {

// No per-user secret facility is used on Linux yet; the key file's owner-only permissions are the
// protection. A Secret Service backend would be returned from here.
std::shared_ptr<const Protector> PlatformProtector() { return nullptr; }

}  // namespace dovrik::platform
