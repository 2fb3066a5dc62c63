// The one file allowed to call the library.
#include <lapack.h>
extern "C" double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
