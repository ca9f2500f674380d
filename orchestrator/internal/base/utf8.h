// UTF-8 helpers: every cut of text for people happens at a character boundary.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dovrik::base {

bool ValidUTF8(std::string_view s);
// Replaces every byte that is not part of a valid sequence with U+FFFD.
std::string ToValidUTF8(std::string_view s);
// Number of code points (an invalid byte counts as one).
std::size_t RuneCount(std::string_view s);
// The longest prefix of at most max_bytes bytes that does not split a character.
std::string_view CutBytes(std::string_view s, std::size_t max_bytes);
// The first n code points.
std::string_view CutRunes(std::string_view s, std::size_t n);
// Decodes the code point at s[i]; sets len to its byte length (1 for an invalid byte, returning
// U+FFFD).
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len);
void AppendRune(std::string& out, char32_t r);

// Unicode classes (utf8proc).
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
bool IsSpace(char32_t r);
bool IsPrint(char32_t r);
bool IsGraphic(char32_t r);
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);

// ASCII-only case folding and trimming of Unicode white space.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Equal when ASCII letters are compared without case (other bytes exactly).
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);
// Removes leading and trailing bytes found in cutset (Go's strings.Trim for ASCII sets).
std::string_view Trim(std::string_view s, std::string_view cutset);

}  // namespace dovrik::base
