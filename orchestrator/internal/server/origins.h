// Kept for includers of the former place; the list lives in base/localapi.h.
#pragma once

#include "base/localapi.h"

namespace dovrik::server {

using base::kAllowedOrigins;

}  // namespace dovrik::server
