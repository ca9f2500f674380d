// gmock matchers for base::Result and base::Status: EXPECT_THAT(r, IsOk()) prints the error text
// when it fails; IsError("text") matches the whole message, HasErrorSubstr a part of it.
#pragma once

#include <string>

#include <gmock/gmock.h>

#include "base/error.h"

namespace dovrik::testkit {

MATCHER(IsOk, "succeeds") {
  if (arg.has_value()) return true;
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return false;
}

MATCHER_P(IsError, text, "fails with \"" + std::string(text) + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return arg.error().message() == std::string(text);
}

MATCHER_P(HasErrorSubstr, text, "fails with a text containing \"" + std::string(text) + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return arg.error().message().find(std::string(text)) != std::string::npos;
}

}  // namespace dovrik::testkit
