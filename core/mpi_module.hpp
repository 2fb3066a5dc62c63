// The message-passing layer in its single-process form: the process record and
// the collective and point-to-point operations, which leave every datum as the
// calling process holds it.
#pragma once

#include <string>
#include <string_view>

#include "core/mpi_include_module.hpp"
#include "core/types_module.hpp"

namespace korv {

/// Number of this process, 0 .. n_proc-1.
inline int my_proc = 0;
/// Number of processes.
inline int n_proc = 1;
/// The process that reads input, writes output and broadcasts.
inline int root = 0;
/// This process is the root (the input/output process).
inline bool is_root = true;

/// Handle of a group of processes, for the optional comm arguments.
using mpi_comm = int;
/// All processes of the run.
inline constexpr mpi_comm comm_world = 0;

/// Sets the process record: one process, which is the root.
void init_mpi();
/// Ends the use of the layer.
void close_mpi();
/// Waits for every process of comm; with one process it returns at once.
void barrier(mpi_comm comm = comm_world);

// The bodies of every family, once for any datum (scalar, std::string,
// Array<T, R> of any rank, span). With one process the root's data are already
// everyone's data, a sum or maximum over one process is the datum itself, and
// no message ever has a partner, so each body leaves the datum untouched.

/// Broadcast of data from process `from` to all processes of comm.
template <class T>
void bcast(T&& /*data*/, int /*from*/ = root, mpi_comm /*comm*/ = comm_world) {}
/// Element-wise sum of data over the processes of comm, in place.
template <class T>
void gsum(T&& /*data*/, mpi_comm /*comm*/ = comm_world) {}
/// Element-wise maximum of data over the processes of comm, in place.
template <class T>
void gmax(T&& /*data*/, mpi_comm /*comm*/ = comm_world) {}
/// Sends data to process dest.
template <class T>
void send(const T& /*data*/, int /*dest*/, int /*tag*/, mpi_comm /*comm*/) {}
/// Receives data from process source.
template <class T>
void recv(T&& /*data*/, int /*source*/, int /*tag*/, int /*count*/, mpi_comm /*comm*/, int /*status*/) {}
/// Sends data to dest and replaces it by the data received from source.
template <class T>
void sendrecv(T&& /*data*/, int /*dest*/, int /*send_tag*/, int /*source*/, int /*recv_tag*/,
              mpi_comm /*comm*/, int /*status*/) {}
/// Prints a matrix distributed over the processes.
template <class T>
void print_mat(const T& /*m*/, std::string_view /*title*/, int /*unit*/, mpi_comm /*comm*/) {}

// The named members of each family.

inline void bcast_int(int& d, int from = root, mpi_comm c = comm_world) { bcast(d, from, c); }
inline void bcast_int_vec(IntArray1& d, int from = root, mpi_comm c = comm_world) { bcast(d, from, c); }
inline void bcast_int_mat(IntArray2& d, int from = root, mpi_comm c = comm_world) { bcast(d, from, c); }
inline void bcast_logical(bool& d, int from = root, mpi_comm c = comm_world) { bcast(d, from, c); }
inline void bcast_logical_vec(LogArray1& d, int from = root, mpi_comm c = comm_world) { bcast(d, from, c); }
inline void bcast_logical_mat(LogArray2& d, int from = root, mpi_comm c = comm_world) { bcast(d, from, c); }
inline void bcast_real(double& d, int from = root, mpi_comm c = comm_world) { bcast(d, from, c); }
inline void bcast_real_vec(RealArray1& d, int from = root, mpi_comm c = comm_world) { bcast(d, from, c); }
inline void bcast_real_mat(RealArray2& d, int from = root, mpi_comm c = comm_world) { bcast(d, from, c); }
inline void bcast_real_ten(RealArray3& d, int from = root, mpi_comm c = comm_world) { bcast(d, from, c); }
inline void bcast_complex(complex_t& d, int from = root, mpi_comm c = comm_world) { bcast(d, from, c); }
inline void bcast_complex_vec(ComplexArray1& d, int from = root, mpi_comm c = comm_world) {
  bcast(d, from, c);
}
inline void bcast_complex_mat(ComplexArray2& d, int from = root, mpi_comm c = comm_world) {
  bcast(d, from, c);
}
inline void bcast_complex_ten(ComplexArray3& d, int from = root, mpi_comm c = comm_world) {
  bcast(d, from, c);
}
inline void bcast_string(std::string& d, int from = root, mpi_comm c = comm_world) { bcast(d, from, c); }

inline void gsum_int(int& d, mpi_comm c = comm_world) { gsum(d, c); }
inline void gsum_int_vec(IntArray1& d, mpi_comm c = comm_world) { gsum(d, c); }
inline void gsum_int_mat(IntArray2& d, mpi_comm c = comm_world) { gsum(d, c); }
inline void gsum_real(double& d, mpi_comm c = comm_world) { gsum(d, c); }
inline void gsum_real_vec(RealArray1& d, mpi_comm c = comm_world) { gsum(d, c); }
inline void gsum_real_mat(RealArray2& d, mpi_comm c = comm_world) { gsum(d, c); }
inline void gsum_complex(complex_t& d, mpi_comm c = comm_world) { gsum(d, c); }
inline void gsum_complex_vec(ComplexArray1& d, mpi_comm c = comm_world) { gsum(d, c); }
inline void gsum_complex_mat(ComplexArray2& d, mpi_comm c = comm_world) { gsum(d, c); }

inline void gmax_int(int& d, mpi_comm c = comm_world) { gmax(d, c); }
inline void gmax_real(double& d, mpi_comm c = comm_world) { gmax(d, c); }
inline void gmax_complex(complex_t& d, mpi_comm c = comm_world) { gmax(d, c); }

inline void send_int(const int& d, int dest, int tag, mpi_comm c) { send(d, dest, tag, c); }
inline void send_int_vec(const IntArray1& d, int dest, int tag, mpi_comm c) { send(d, dest, tag, c); }
inline void send_int_mat(const IntArray2& d, int dest, int tag, mpi_comm c) { send(d, dest, tag, c); }
inline void send_real(const double& d, int dest, int tag, mpi_comm c) { send(d, dest, tag, c); }
inline void send_real_vec(const RealArray1& d, int dest, int tag, mpi_comm c) { send(d, dest, tag, c); }
inline void send_real_mat(const RealArray2& d, int dest, int tag, mpi_comm c) { send(d, dest, tag, c); }
inline void send_complex(const complex_t& d, int dest, int tag, mpi_comm c) { send(d, dest, tag, c); }
inline void send_complex_vec(const ComplexArray1& d, int dest, int tag, mpi_comm c) { send(d, dest, tag, c); }
inline void send_complex_mat(const ComplexArray2& d, int dest, int tag, mpi_comm c) { send(d, dest, tag, c); }

inline void recv_int(int& d, int source, int tag, int count, mpi_comm c, int status) {
  recv(d, source, tag, count, c, status);
}
inline void recv_int_vec(IntArray1& d, int source, int tag, int count, mpi_comm c, int status) {
  recv(d, source, tag, count, c, status);
}
inline void recv_int_mat(IntArray2& d, int source, int tag, int count, mpi_comm c, int status) {
  recv(d, source, tag, count, c, status);
}
inline void recv_real(double& d, int source, int tag, int count, mpi_comm c, int status) {
  recv(d, source, tag, count, c, status);
}
inline void recv_real_vec(RealArray1& d, int source, int tag, int count, mpi_comm c, int status) {
  recv(d, source, tag, count, c, status);
}
inline void recv_real_mat(RealArray2& d, int source, int tag, int count, mpi_comm c, int status) {
  recv(d, source, tag, count, c, status);
}
inline void recv_complex(complex_t& d, int source, int tag, int count, mpi_comm c, int status) {
  recv(d, source, tag, count, c, status);
}
inline void recv_complex_vec(ComplexArray1& d, int source, int tag, int count, mpi_comm c, int status) {
  recv(d, source, tag, count, c, status);
}
inline void recv_complex_mat(ComplexArray2& d, int source, int tag, int count, mpi_comm c, int status) {
  recv(d, source, tag, count, c, status);
}

inline void sendrecv_real_mat(RealArray2& d, int dest, int send_tag, int source, int recv_tag, mpi_comm c,
                              int status) {
  sendrecv(d, dest, send_tag, source, recv_tag, c, status);
}
inline void sendrecv_real_tens(RealArray3& d, int dest, int send_tag, int source, int recv_tag, mpi_comm c,
                               int status) {
  sendrecv(d, dest, send_tag, source, recv_tag, c, status);
}
inline void sendrecv_complex_mat(ComplexArray2& d, int dest, int send_tag, int source, int recv_tag,
                                 mpi_comm c, int status) {
  sendrecv(d, dest, send_tag, source, recv_tag, c, status);
}
inline void sendrecv_complex_tens(ComplexArray3& d, int dest, int send_tag, int source, int recv_tag,
                                  mpi_comm c, int status) {
  sendrecv(d, dest, send_tag, source, recv_tag, c, status);
}

inline void print_real_mat(const RealArray2& m, std::string_view title, int unit, mpi_comm c) {
  print_mat(m, title, unit, c);
}
inline void print_complex_mat(const ComplexArray2& m, std::string_view title, int unit, mpi_comm c) {
  print_mat(m, title, unit, c);
}

}  // namespace korv
