// Tests of the single-process message-passing layer.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/mpi_module.hpp"
#include "core/types_module.hpp"

namespace {

// With a single process, the rank 0 is also the root rank, and this must hold whether or not the
// layer has been initialised.
void expect_process_record() {
  EXPECT_EQ(korv::my_proc, 0);
  EXPECT_EQ(korv::n_proc, 1);
  EXPECT_EQ(korv::root, 0);
  EXPECT_TRUE(korv::is_root);
}

TEST(MpiTest, ProcessRecordBeforeAndAfterInit) {
  expect_process_record();
  korv::init_mpi();
  expect_process_record();
  for (int i = 0; i < 3; ++i) {
    // There is no other process to wait for, so both forms, with and without a communicator, must
    // return at once.
    korv::barrier();
    korv::barrier(korv::comm_world);
  }
  korv::close_mpi();
  // Closing twice must do no harm, and the process record stays readable afterwards.
  korv::close_mpi();
  expect_process_record();
}

// Values chosen so that an accidental sum, maximum, zeroing or conversion shows
// in the bits: a negative zero, a NaN, a subnormal and the extremes.
const std::vector<double> awkward = {-0.0,
                                     std::numeric_limits<double>::quiet_NaN(),
                                     std::numeric_limits<double>::denorm_min(),
                                     -std::numeric_limits<double>::max(),
                                     1.0 / 3.0,
                                     7.5};

// Repeats the awkward values through the array in storage order, in a form suited to each element
// type.
template <class T, int R>
void fill(korv::Array<T, R>& a) {
  std::size_t n = 0;
  for (T& x : a.flat()) {
    // The increment happens here, so the bool and int branches below see n counted from 1. The
    // bools run false, false, true, and the first integer wraps to -1640531535, which gives both
    // signs.
    const double v = awkward[n++ % awkward.size()];
    if constexpr (std::is_same_v<T, double>)
      x = v;
    else if constexpr (std::is_same_v<T, korv::complex_t>)
      x = {v, -v};
    else if constexpr (std::is_same_v<T, bool>)
      x = (n % 3 == 0);
    else
      x = static_cast<int>(n * 2654435761u);
  }
}

// Compares bytes because == would fail on an unchanged NaN and would accept -0.0 turned into 0.0.
// The sizes are compared first, so memcmp cannot run past the shorter array.
template <class T, int R>
bool same_bits(const korv::Array<T, R>& a, const korv::Array<T, R>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(T) * a.size()) == 0;
}

// Applies `op` to a filled array with lower bounds other than 1 and checks that
// it left every bit and the bounds as they were.
template <class T, int R, class Op>
void expect_unchanged(Op op, const char* name) {
  korv::Array<T, R> a;
  std::array<std::int64_t, R> lb{}, ub{};
  for (int d = 0; d < R; ++d) {
    // Every dimension gets four elements, with lower bounds -1, 0, 1 and so on. A rank 1 array
    // therefore holds only the first four awkward values.
    lb[d] = d - 1;
    ub[d] = d + 2;
  }
  a.allocate(lb, ub);
  fill(a);
  // Taken after filling and before the operation, as the reference for both contents and bounds.
  const korv::Array<T, R> before = a;
  op(a);
  EXPECT_TRUE(same_bits(a, before)) << name;
  // lbound counts dimensions from 1, unlike the arrays lb and ub above.
  for (int d = 1; d <= R; ++d) EXPECT_EQ(a.lbound(d), before.lbound(d)) << name;
}

// Element type and rank are given explicitly to select the array, while the operation is a generic
// lambda. Some calls pass the root or communicator and others rely on the defaults, so both ways
// are compiled and run.
TEST(MpiTest, CollectivesLeaveArraysBitForBit) {
  using namespace korv;
  expect_unchanged<int, 1>([](auto& a) { bcast_int_vec(a, root); }, "bcast_int_vec");
  expect_unchanged<int, 2>([](auto& a) { bcast_int_mat(a); }, "bcast_int_mat");
  expect_unchanged<bool, 1>([](auto& a) { bcast_logical_vec(a); }, "bcast_logical_vec");
  expect_unchanged<bool, 2>([](auto& a) { bcast_logical_mat(a); }, "bcast_logical_mat");
  expect_unchanged<double, 1>([](auto& a) { bcast_real_vec(a, root, comm_world); }, "bcast_real_vec");
  expect_unchanged<double, 2>([](auto& a) { bcast_real_mat(a); }, "bcast_real_mat");
  expect_unchanged<double, 3>([](auto& a) { bcast_real_ten(a); }, "bcast_real_ten");
  expect_unchanged<complex_t, 1>([](auto& a) { bcast_complex_vec(a); }, "bcast_complex_vec");
  expect_unchanged<complex_t, 2>([](auto& a) { bcast_complex_mat(a); }, "bcast_complex_mat");
  expect_unchanged<complex_t, 3>([](auto& a) { bcast_complex_ten(a); }, "bcast_complex_ten");
  expect_unchanged<double, 4>([](auto& a) { bcast(a); }, "bcast rank 4");

  // The sum over one process is the operand itself. An implementation that added it to a zeroed
  // buffer would turn -0.0 into 0.0 and fail the byte comparison.
  expect_unchanged<int, 1>([](auto& a) { gsum_int_vec(a); }, "gsum_int_vec");
  expect_unchanged<int, 2>([](auto& a) { gsum_int_mat(a); }, "gsum_int_mat");
  expect_unchanged<double, 1>([](auto& a) { gsum_real_vec(a); }, "gsum_real_vec");
  expect_unchanged<double, 2>([](auto& a) { gsum_real_mat(a, comm_world); }, "gsum_real_mat");
  expect_unchanged<complex_t, 1>([](auto& a) { gsum_complex_vec(a); }, "gsum_complex_vec");
  expect_unchanged<complex_t, 2>([](auto& a) { gsum_complex_mat(a); }, "gsum_complex_mat");
  expect_unchanged<double, 3>([](auto& a) { gsum(a); }, "gsum rank 3");
  // Passes a flat view of the elements instead of the array, to reach the span overload.
  expect_unchanged<double, 1>([](auto& a) { gsum(a.flat()); }, "gsum span");

  // With one process no message can arrive, so a receive must leave its buffer as it was and
  // neither clear it nor wait.
  expect_unchanged<int, 2>([](auto& a) { recv_int_mat(a, 0, 1, 1, comm_world, 0); }, "recv_int_mat");
  expect_unchanged<double, 1>([](auto& a) { recv_real_vec(a, 0, 1, 1, comm_world, 0); }, "recv_real_vec");
  expect_unchanged<complex_t, 2>([](auto& a) { recv_complex_mat(a, 0, 1, 1, comm_world, 0); },
                                 "recv_complex_mat");
  expect_unchanged<double, 2>([](auto& a) { sendrecv_real_mat(a, 0, 1, 0, 1, comm_world, 0); },
                              "sendrecv_real_mat");
  expect_unchanged<double, 3>([](auto& a) { sendrecv_real_tens(a, 0, 1, 0, 1, comm_world, 0); },
                              "sendrecv_real_tens");
  expect_unchanged<complex_t, 2>([](auto& a) { sendrecv_complex_mat(a, 0, 1, 0, 1, comm_world, 0); },
                                 "sendrecv_complex_mat");
  expect_unchanged<complex_t, 3>([](auto& a) { sendrecv_complex_tens(a, 0, 1, 0, 1, comm_world, 0); },
                                 "sendrecv_complex_tens");
  // Only the array is checked here; what print_real_mat writes is not.
  expect_unchanged<double, 2>(
      [](auto& a) {
        send_real_mat(a, 0, 1, comm_world);
        print_real_mat(a, "a", 6, comm_world);
      },
      "send_real_mat, print_real_mat");
}

TEST(MpiTest, CollectivesLeaveScalarsAndStrings) {
  using namespace korv;
  // The calls work on the same variable in turn, so one byte comparison at the end covers them
  // all.
  for (double v : awkward) {
    double x = v;
    bcast_real(x);
    gsum_real(x);
    gmax_real(x);
    send_real(x, 0, 1, comm_world);
    recv_real(x, 0, 1, 1, comm_world, 0);
    EXPECT_EQ(std::memcmp(&x, &v, sizeof v), 0) << v;

    // z0 is initialised after z in the same declaration, so it holds the value from before the
    // calls.
    complex_t z(v, 2.0), z0 = z;
    bcast_complex(z);
    gsum_complex(z);
    gmax_complex(z);
    EXPECT_EQ(std::memcmp(&z, &z0, sizeof z), 0) << v;
  }
  // A negative value exposes a maximum taken against zero, which would give 0, and a doubled sum,
  // which would give -14.
  int i = -7;
  bcast_int(i, root);
  gsum_int(i);
  gmax_int(i);
  EXPECT_EQ(i, -7);
  bool l = false;
  bcast_logical(l);
  EXPECT_FALSE(l);
  // The blanks at both ends would reveal trimming or padding to a fixed length.
  std::string s = "  keyword = value ! with blanks  ";
  bcast_string(s);
  EXPECT_EQ(s, "  keyword = value ! with blanks  ");
  // A string of length zero has no characters to pass on and must come back empty.
  std::string empty;
  bcast_string(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
