// The public half of the key that signs test packages. Only test builds trust it.
#pragma once

#include <string_view>

namespace dovrik::ui::update {

inline constexpr std::string_view kTestPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOEUwOEJBRUVGRjIxODIxOApSV1FZZ2lILzdy"
    "b0lqdHdpNnZPbGlxYzBFSWo1L1U2Z2dDQTZTWFora3ZGRnFxN1BNY21oTG1rMgo=";

}  // namespace dovrik::ui::update
