// Provider stream chunks as the chat clients receive them.
#pragma once

#include <string>

#include "base/json.h"

namespace dovrik::benchkit {

// One OpenAI-compatible streamed chunk carrying text.
inline std::string OpenAIChunk(const std::string& text) {
  base::Json c = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion.chunk"},
      {"created", 1700000000},
      {"model", "deepseek-v4-pro"},
      {"choices",
       base::Json::array(
           {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}})}};
  return c.dump();
}

}  // namespace dovrik::benchkit
