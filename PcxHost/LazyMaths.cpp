// The maths functions libpng calls, linked here in their place (the linker's
// --wrap) and passed on to the maths library, loaded at the first call.
// Only gamma tables and sCAL text need them, and a program that starts for
// one small file should not map a shared object for those.
#include <dlfcn.h>
#include <gnu/lib-names.h>

#include <cstdio>
#include <cstdlib>

namespace {

void* MathsFunction(const char* name) {
  static void* const library = dlopen(LIBM_SO, RTLD_NOW | RTLD_LOCAL);
  void* const function = library != nullptr ? dlsym(library, name) : nullptr;
  if (function == nullptr) {
    const char* why = dlerror();
    std::fprintf(stderr, "pcxhost: cannot load %s from %s: %s\n", name, LIBM_SO, why != nullptr ? why : "not found");
    std::abort();
  }
  return function;
}

template <typename F>
F Function(const char* name) {
  return reinterpret_cast<F>(MathsFunction(name));
}

}  // namespace

extern "C" {

double __wrap_pow(double x, double y) {
  static const auto pow = Function<double (*)(double, double)>("pow");
  return pow(x, y);
}

double __wrap_floor(double x) {
  static const auto floor = Function<double (*)(double)>("floor");
  return floor(x);
}

double __wrap_frexp(double x, int* exponent) {
  static const auto frexp = Function<double (*)(double, int*)>("frexp");
  return frexp(x, exponent);
}

double __wrap_modf(double x, double* whole) {
  static const auto modf = Function<double (*)(double, double*)>("modf");
  return modf(x, whole);
}

}  // extern "C"
