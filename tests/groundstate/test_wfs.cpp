// The "WFS" wave-function file: byte layout, bit-exact round trip and the checks on reading.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "eig_test_util.hpp"

namespace korv {
namespace {

using test::EigStateTest;
using test::read_file;
using test::write_file;

/// A value for component i of state j at k-point k with real (part 0) or
/// imaginary (part 1) part, distinct for every position and including values
/// whose bit patterns a text round trip would not keep.
double pattern(int k, int j, int i, int part) {
  static const double specials[] = {-0.0, std::numeric_limits<double>::denorm_min(), 1.0 / 3.0,
                                    -std::numeric_limits<double>::max()};
  const int idx = ((k * 7 + j) * 13 + i) * 2 + part;
  if (idx % 5 == 0) return specials[(idx / 5) % 4];
  return std::ldexp(1.0 + idx * 1e-3, (idx % 9) - 4) * (part ? -1.0 : 1.0);
}

class Wfs : public EigStateTest {
 protected:
  void fill_psi() {
    for (int k = 1; k <= kpt->n; ++k)
      for (int j = 1; j <= es->n_states; ++j)
        for (int i = 1; i <= es->n_dim; ++i) {
          es->psi(k).rmat(i, j) = pattern(k, j, i, 0);
          es->psi(k).imat(i, j) = pattern(k, j, i, 1);
        }
  }
  /// fill_psi for the parts the record holds (no imaginary part at the zone centre).
  void fill_psi_where_held() {
    for (int k = 1; k <= kpt->n; ++k)
      for (int j = 1; j <= es->n_states; ++j)
        for (int i = 1; i <= es->n_dim; ++i) {
          es->psi(k).rmat(i, j) = pattern(k, j, i, 0);
          if (es->psi(k).imat.allocated()) es->psi(k).imat(i, j) = pattern(k, j, i, 1);
        }
  }
  /// The file's bytes as 8-byte reals.
  std::vector<double> file_reals(const std::string& name) {
    const std::string bytes = read_file(name);
    std::vector<double> v(bytes.size() / sizeof(double));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(double));
    return v;
  }
};

TEST_F(Wfs, RecordLayout) {
  // n_dim 8, 4 states, 2 k-points: 8 records of 128 bytes; record
  // (k - 1) 4 + j holds the 8 real parts then the 8 imaginary parts.
  make(8, 4, 8.0, {0.5, 0.5}, 0.0);
  fill_psi();
  eig_state_write(*es, wfs_unit, "WFS");
  ASSERT_EQ(std::filesystem::file_size("WFS"), 8u * 128u);
  const std::vector<double> v = file_reals("WFS");
  for (int k = 1; k <= 2; ++k)
    for (int j = 1; j <= 4; ++j) {
      const std::size_t start = static_cast<std::size_t>((k - 1) * 4 + j - 1) * 16;
      for (int i = 1; i <= 8; ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(v[start + i - 1]),
                  std::bit_cast<std::uint64_t>(pattern(k, j, i, 0)));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(v[start + 8 + i - 1]),
                  std::bit_cast<std::uint64_t>(pattern(k, j, i, 1)));
      }
    }
  // State 1 of k-point 2 is record 5: bytes 512 .. 639.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(v[4 * 16]), std::bit_cast<std::uint64_t>(es->psi(2).rmat(1, 1)));
  EXPECT_EQ(es->psi_k, &es->psi(2));
}

TEST_F(Wfs, RoundTripIsBitExact) {
  make(5, 3, 6.0, {0.2, 0.3, 0.5}, 0.0);
  fill_psi();
  eig_state_write(*es, wfs_unit, "WFS");
  for (int k = 1; k <= 3; ++k) {
    es->psi(k).rmat.fill(7.0);
    es->psi(k).imat.fill(7.0);
  }
  es->psi_k = &es->psi(1);
  eig_state_read(*es, wfs_unit, "WFS");
  for (int k = 1; k <= 3; ++k)
    for (int j = 1; j <= 3; ++j)
      for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(es->psi(k).rmat(i, j)),
                  std::bit_cast<std::uint64_t>(pattern(k, j, i, 0)));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(es->psi(k).imat(i, j)),
                  std::bit_cast<std::uint64_t>(pattern(k, j, i, 1)));
      }
  EXPECT_EQ(es->psi_k, &es->psi(3));
  EXPECT_FALSE(unit_connected(wfs_unit));
}

TEST_F(Wfs, ZoneCentreRecordsHoldZeroImaginaryPartsAndReadBack) {
  // Eigenvectors held real: the same 16 n_dim bytes per record, the second
  // half +0.0, and the real parts come back bit for bit.
  make(8, 4, 8.0, {0.5, 0.5}, 0.0, false, 'V', /*gamma=*/true);
  ASSERT_FALSE(es->psi(1).imat.allocated());
  for (int k = 1; k <= 2; ++k)
    for (int j = 1; j <= 4; ++j)
      for (int i = 1; i <= 8; ++i) es->psi(k).rmat(i, j) = pattern(k, j, i, 0);
  eig_state_write(*es, wfs_unit, "WFS");
  ASSERT_EQ(std::filesystem::file_size("WFS"), 8u * 128u);
  const std::vector<double> v = file_reals("WFS");
  for (int r = 0; r < 8; ++r)
    for (int i = 0; i < 8; ++i) {
      const int k = r / 4 + 1, j = r % 4 + 1;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(v[static_cast<std::size_t>(r * 16 + i)]),
                std::bit_cast<std::uint64_t>(pattern(k, j, i + 1, 0)));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(v[static_cast<std::size_t>(r * 16 + 8 + i)]), 0u);
    }
  for (int k = 1; k <= 2; ++k) es->psi(k).rmat.fill(7.0);
  eig_state_read(*es, wfs_unit, "WFS");
  for (int k = 1; k <= 2; ++k) {
    EXPECT_FALSE(es->psi(k).imat.allocated());
    for (int j = 1; j <= 4; ++j)
      for (int i = 1; i <= 8; ++i)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(es->psi(k).rmat(i, j)),
                  std::bit_cast<std::uint64_t>(pattern(k, j, i, 0)));
  }
}

TEST_F(Wfs, SharedBufferTakesAnImaginaryPartOffTheZoneCentre) {
  // k-point 1 at the zone centre, 2 off it; k-point 2's record read into the
  // real storage of k-point 1 brings its imaginary part along.
  make(4, 2, 4.0, {0.5, 0.5}, 0.0, false, 'V', /*gamma=*/true);
  kpt->k(1, 2) = 0.4;
  es = std::make_unique<eig_state_type>();
  eig_state_allocate(*es, 4, 2, 4.0, 2, 4, false, 'V', *kpt);
  fill_psi_where_held();
  eig_state_write(*es, wfs_unit, "WFS");
  ASSERT_FALSE(es->psi(1).imat.allocated());
  es->psi_k = &es->psi(1);
  eig_state_read_psi_k(*es, 2, wfs_unit, "WFS", true);
  ASSERT_TRUE(es->psi(1).imat.allocated());
  for (int j = 1; j <= 2; ++j)
    for (int i = 1; i <= 4; ++i) {
      EXPECT_EQ(es->psi(1).rmat(i, j), pattern(2, j, i, 0));
      EXPECT_EQ(es->psi(1).imat(i, j), pattern(2, j, i, 1));
    }
}

TEST_F(Wfs, OneKPointOnItsOwn) {
  make(4, 2, 4.0, {0.5, 0.5}, 0.0);
  fill_psi();
  es->psi_k = &es->psi(1);
  eig_state_write_psi_k(*es, 1, wfs_unit, "WFS", true);
  es->psi_k = &es->psi(2);
  eig_state_write_psi_k(*es, 2, wfs_unit, "WFS", true);
  EXPECT_FALSE(unit_connected(wfs_unit));
  // Read k-point 2 into the storage of k-point 1.
  es->psi_k = &es->psi(1);
  eig_state_read_psi_k(*es, 2, wfs_unit, "WFS", true);
  for (int j = 1; j <= 2; ++j)
    for (int i = 1; i <= 4; ++i) {
      EXPECT_EQ(es->psi(1).rmat(i, j), pattern(2, j, i, 0));
      EXPECT_EQ(es->psi(1).imat(i, j), pattern(2, j, i, 1));
    }
}

TEST_F(Wfs, WritingOverALongerFileLeavesExactlyThisSystem) {
  write_file("WFS", std::string(4096, 'x'));
  make(4, 2, 4.0, {1.0}, 0.0);
  fill_psi();
  eig_state_write(*es, wfs_unit, "WFS");
  EXPECT_EQ(std::filesystem::file_size("WFS"), 2u * 64u);
  eig_state_read(*es, wfs_unit, "WFS");
  EXPECT_EQ(es->psi(1).imat(4, 2), pattern(1, 2, 4, 1));
}

TEST_F(Wfs, PartialMemoryIsRefusedWithAWarning) {
  make(4, 2, 4.0, {0.5, 0.5}, 0.0);
  es->n_psi_mem = 1;
  eig_state_write(*es, wfs_unit, "WFS");
  eig_state_read(*es, wfs_unit, "WFS");
  EXPECT_FALSE(std::filesystem::exists("WFS"));
  const std::string err = error_file();
  EXPECT_NE(err.find("Only one psi(k) is stored in memory, ignoring call."), std::string::npos);
  EXPECT_NE(err.find("Occured in procedure eig_state_write in module eig_state_module"), std::string::npos);
  EXPECT_NE(err.find("Occured in procedure eig_state_read in module eig_state_module"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Files that do not belong to the system
// ---------------------------------------------------------------------------

struct ReadFault {
  const char* name;
  // The system that wrote the file (0 states: no file at all).
  int n_dim, n_states, n_kpt;
  const char* message;
};

void PrintTo(const ReadFault& c, std::ostream* os) { *os << c.name; }

class WfsReadFault : public Wfs, public ::testing::WithParamInterface<ReadFault> {};

TEST_P(WfsReadFault, IsFatalNamingTheFile) {
  const ReadFault& c = GetParam();
  if (c.n_states > 0) {
    make(c.n_dim, c.n_states, 2.0, std::vector<double>(static_cast<std::size_t>(c.n_kpt), 1.0 / c.n_kpt),
         0.0);
    fill_psi();
    eig_state_write(*es, wfs_unit, "WFS");
  }
  // The reading system: 6 orbitals, 3 states, 2 k-points.
  make(6, 3, 2.0, {0.5, 0.5}, 0.0);
  for (bool whole : {true, false}) {
    open_units();
    try {
      if (whole) {
        eig_state_read(*es, wfs_unit, "WFS");
      } else {
        eig_state_read_psi_k(*es, 1, wfs_unit, "WFS", true);
      }
      ADD_FAILURE() << "no fatal error";
    } catch (const ProgramStop& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      if (c.n_states > 0) {
        EXPECT_EQ(e.number, static_cast<long long>(std::filesystem::file_size("WFS")));
      }
    }
    const std::string err = read_file("ERRKORV");
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find(whole ? "Occured in procedure eig_state_read in module eig_state_module"
                             : "Occured in procedure eig_state_read_psi_k in module eig_state_module"),
              std::string::npos)
        << err;
    EXPECT_FALSE(unit_connected(wfs_unit));
    // The attempt to read a missing file does not create it.
    if (c.n_states == 0) {
      EXPECT_FALSE(std::filesystem::exists("WFS"));
    }
  }
}

constexpr const char* size_message =
    "size of WFS does not match the basis size, the number of states and the number of k-points";

INSTANTIATE_TEST_SUITE_P(Table, WfsReadFault,
                         ::testing::Values(ReadFault{"missing", 0, 0, 0, "problem opening WFS"},
                                           ReadFault{"other_basis_size", 5, 3, 2, size_message},
                                           ReadFault{"fewer_states", 6, 2, 2, size_message},
                                           ReadFault{"more_states", 6, 4, 2, size_message},
                                           ReadFault{"other_kpoint_count", 6, 3, 3, size_message}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korv
