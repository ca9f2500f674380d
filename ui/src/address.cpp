/*
 * Checks the DOVRIK_ADDR value and builds the page's script and policy from it; both builders
 * paste the address in unescaped, so they need a string PageAddress has accepted.
 */
#include "address.h"

#include <arpa/inet.h>

#include <charconv>

#include "base/utf8.h"

namespace dovrik::ui {

base::Result<std::string> PageAddress(const char* value) {
  const std::string_view addr = value == nullptr || *value == '\0' ? kDefaultAddress : value;
  auto refuse = [&] {
    return base::Fail(base::Errorf(
        "DOVRIK_ADDR \"{}\" 은(는) 창이 쓸 수 있는 주소가 아닙니다. 127 로 시작하는 루프백 주소와 "
        "비어 있는 포트를 주세요 (예: DOVRIK_ADDR=127.0.0.1:43118).",
        base::ToValidUTF8(base::CutBytes(addr, 64))));
  };
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return refuse();
  // inet_pton reads up to a null byte, which a view into the middle of the value does not give,
  // hence the copy.
  const std::string host(addr.substr(0, colon));
  const std::string_view port = addr.substr(colon + 1);
  in_addr v4{};
  // inet_pton takes only four plain decimal parts, without leading zeros.
  if (inet_pton(AF_INET, host.c_str(), &v4) != 1 || (ntohl(v4.s_addr) >> 24) != 127) {
    return refuse();
  }
  unsigned n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // from_chars stops at the first non-digit, so "80x" gives 80 and only the end check refuses it.
  // Refusing a leading zero also rules out port 0.
  if (port.empty() || port.front() == '0' || ec != std::errc() ||
      end != port.data() + port.size() || n > 65535) {
    return refuse();
  }
  return std::string(addr);
}

std::string AddressScript(std::string_view address) {
  return "window.__DOVRIK_API__=\"" + std::string(address) + "\";";
}

std::string ContentSecurityPolicy(std::string_view address) {
  const std::string a(address);
  return "default-src 'self'; connect-src 'self' http://" + a + " ws://" + a +
         "; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
         "font-src 'self' data:; worker-src 'self' blob:; "
         "frame-src 'self' http://localhost:* http://127.0.0.1:*";
}

}  // namespace dovrik::ui
