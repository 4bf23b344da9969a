#pragma once

// g++ 12 at -O2 and above reports an overlap in the memcpy of std::string's inlined copies (a concatenation,
// a replace, the assignment of a one-character literal), with offsets near 2^63 that no string can have: a
// known false positive of that compiler's -Wrestrict. The code is sound, so the one function where it is
// reported goes between these two without that one diagnostic. Other compilers see nothing.

#if defined(__GNUC__) && !defined(__clang__)
#define ORVIX_IGNORE_GCC_RESTRICT_BEGIN _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define ORVIX_IGNORE_GCC_RESTRICT_END _Pragma("GCC diagnostic pop")
#else
#define ORVIX_IGNORE_GCC_RESTRICT_BEGIN
#define ORVIX_IGNORE_GCC_RESTRICT_END
#endif
