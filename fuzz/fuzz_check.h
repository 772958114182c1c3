// check(condition): the fuzz targets' assertion. It aborts, so that libFuzzer
// keeps the input that broke a property, and names the line, so that the
// report says which property it was. Unlike assert, it stays in every build.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void check_at(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}
#define check(condition) check_at((condition), __LINE__)
