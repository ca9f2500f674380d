/*
 * Turns errno values and English error texts into Korean wording through one table. SysCauseText
 * looks a number up, while SysCauseIn searches a text for the strerror wording of each entry, with
 * both sides in lower case. The views returned point at string literals, so they outlive the
 * argument.
 */
#include "base/syscause.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "base/utf8.h"

namespace dovrik::base {
namespace {

struct KnownCause {
  int err;
  std::string_view korean;
};

// In the order SysCauseIn tries them: the more telling first.
constexpr KnownCause kKnownCauses[] = {
    {EROFS, "읽기 전용 파일 시스템이라 쓸 수 없음"},
    {EACCES, "접근 권한이 없음"},
    {EPERM, "허용되지 않은 작업"},
    {EISDIR, "파일 자리에 폴더가 있음"},
    {ENOTDIR, "폴더 자리에 폴더가 아닌 것이 있음"},
    {ELOOP, "그 자리에 링크가 있거나 링크가 끝없이 이어짐"},
    {ENOSPC, "디스크에 남은 공간이 없음"},
    {EDQUOT, "디스크 사용 한도를 넘음"},
    {EIO, "디스크 입출력 오류"},
    {EAGAIN, "스레드나 프로세스를 더 만들 수 없음(시스템 자원 부족)"},
    {EMFILE, "열린 파일이 너무 많음"},
    {ENFILE, "시스템에 열린 파일이 너무 많음"},
    {ENOMEM, "메모리가 모자람"},
    {ENOENT, "경로가 없음"},
};

std::string LowerCause(std::string_view s) { return ToLowerASCII(s); }

}  // namespace

std::string_view SysCauseText(int err) {
  for (const auto& c : kKnownCauses) {
    if (c.err == err) return c.korean;
  }
  return {};
}

std::string_view SysCauseIn(std::string_view text) {
  const std::string lower = LowerCause(text);
  // Our own words for a path that is not a folder, beside the system's.
  if (lower.find("not a folder") != std::string::npos) return SysCauseText(ENOTDIR);
  for (const auto& c : kKnownCauses) {
    // Table order decides, not the place in the text: when a text names both a missing path and a
    // denied permission, EACCES wins because it stands before ENOENT.
    if (lower.find(LowerCause(std::strerror(c.err))) != std::string::npos) return c.korean;
  }
  return {};
}

bool OutOfThreadsOrProcesses(std::string_view text) {
  return LowerCause(text).find(LowerCause(std::strerror(EAGAIN))) != std::string::npos;
}

}  // namespace dovrik::base
