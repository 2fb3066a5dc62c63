// Declares and calls a BLAS routine itself, in a subfolder and a .h file.
extern "C" double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
inline double dot3(const double* x, const double* y) {
  const int n = 3, one = 1;
  return ddot_(&n, x, &one, y, &one);
}
