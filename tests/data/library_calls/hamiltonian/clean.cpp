// Goes through the library file's wrappers only; members ending in an underscore are not library calls.
struct holder {
  int data_ = 0;
  explicit holder(int d) : data_(d) {}
};
double dot3(const double* x, const double* y) { return blas_dot(3, x, 1, y, 1); }
