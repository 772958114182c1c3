// check(condition) and fail(why): the fuzz targets' assertions. They abort,
// so that libFuzzer keeps the input that broke a property, and say which
// property it was (check by its line, fail in words). Unlike assert, they
// stay in every build.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void check_at(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}
#define check(condition) check_at((condition), __LINE__)

[[noreturn]] inline void fail(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::abort();
}
