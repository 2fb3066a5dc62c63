// The orbital-minimisation state: its layout, the start modes of the coefficients, the auxiliary
// matrices, release, and the orbital-minimisation form of the wave-function file.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "cg_test_util.hpp"
#include "core/allocate_module.hpp"
#include "core/random_module.hpp"
#include "text_patterns.hpp"

namespace korv {
namespace {

using namespace test;

/// A state on n_ions ions of `orbitals` orbitals each, without a model: the
/// state reads only the ions' orbital counts from the Hamiltonian's descriptor.
class CgState : public RunFilesTest {
 protected:
  // The orbital counts and the ion count must be set before cg_state_allocate, which lays out the
  // rows from them and also runs the start mode. A test that needs a reproducible random start
  // therefore seeds the generator before calling this.
  void build(int n_ions, int orbitals, int n_states, int elec_start) {
    ham.desc.row_block_dim = IntArray1(n_ions);
    ham.desc.row_block_dim.fill(orbitals);
    ions.total_n_ions = n_ions;
    pdist_init(states, n_states, 1, 1, 0, "bc");
    cg_state_allocate(cg, ions, ham, states, n_ions * orbitals, n_states, 0, -1, 0.0, elec_start);
  }
  /// Largest |C'C - I| over the first n columns.
  double orthonormality_defect(int n) const {
    // The largest deviation is returned rather than a sum, so one bad pair of columns can't hide
    // among many good ones. An empty column within the first n would give 1.
    double m = 0.0;
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) {
        double s = 0.0;
        for (int r = 1; r <= cg.wf.mat.extent(1); ++r) s += cg.wf.mat(r, i) * cg.wf.mat(r, j);
        m = std::max(m, std::abs(s - (i == j ? 1.0 : 0.0)));
      }
    return m;
  }

  ions_type ions;
  ham_type ham;
  pdist_type states;
  cg_state_type cg;
};

TEST_F(CgState, LayoutFollowsTheIonsOrbitalBlocks) {
  ClusterSetup set = ti4c4_setup();
  set.extra_states = 3;
  auto cl = make_cluster(set);
  const cg_state_type& s = cl->cg;
  // Rows: 4 x 9 + 4 x 4 = 52 orbitals. Columns: four valence electrons on each of the eight atoms
  // make 32, half of that is 16, and the three extra states bring it to 19.
  EXPECT_EQ(s.desc_wf.n_row, 52);
  EXPECT_EQ(s.desc_wf.n_col, 19);
  EXPECT_EQ(s.desc_dm.n_row, 19);
  EXPECT_EQ(s.desc_dm.n_col, 19);
  // Four Ti of nine orbitals, then four C of four.
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(s.desc_wf.row_block_dim(i), i <= 4 ? 9 : 4);
  // The first carbon follows the four titanium blocks: 4 x 9 + 1 = 37, counted from 1.
  EXPECT_EQ(s.desc_wf.row_block_offset(5), 37);
  for (const r_matrix_type* m : {&s.wf, &s.wf_old, &s.wf_q, &s.wf_work, &s.grad, &s.grad_old, &s.dir, &s.s_wf,
                                 &s.h_wf, &s.h_wf_q, &s.s_wf_hs}) {
    // Pointers are compared, not contents: every matrix refers to the descriptor held inside this
    // state, so it depends on the state staying where it is.
    EXPECT_EQ(m->desc, &s.desc_wf);
    EXPECT_EQ(m->mat.extent(1), 52);
    EXPECT_EQ(m->mat.extent(2), 19);
  }
  for (const r_matrix_type* m : {&s.dm_s, &s.dm_h, &s.dm_q, &s.dm_s1, &s.dm_s2, &s.dm_h1, &s.dm_h2}) {
    EXPECT_EQ(m->desc, &s.desc_dm);
    EXPECT_EQ(m->mat.extent(1), 19);
    EXPECT_EQ(m->mat.extent(2), 19);
  }
  // The auxiliary matrices aren't part of the normal allocation; they appear only once
  // check_aux_orbital is called.
  for (const r_matrix_type& a : s.aux) EXPECT_FALSE(a.mat.allocated());
}

TEST_F(CgState, AuxiliaryMatricesAreAllocatedOnceAndAllFive) {
  build(3, 4, 5, 3);
  check_aux_orbital(cg);
  const double* first = cg.aux[0].mat.data();
  for (const r_matrix_type& a : cg.aux) {
    ASSERT_TRUE(a.mat.allocated());
    EXPECT_EQ(a.mat.extent(1), 12);
    EXPECT_EQ(a.mat.extent(2), 5);
  }
  // A marker in the very last element: the second call must neither move the storage nor clear it.
  cg.aux[4].mat(12, 5) = 3.0;
  check_aux_orbital(cg);
  EXPECT_EQ(cg.aux[0].mat.data(), first);
  EXPECT_EQ(cg.aux[4].mat(12, 5), 3.0);
}

TEST_F(CgState, ReleaseReturnsEveryByte) {
  // A second build and release after a first returns the count exactly: the
  // release leaves nothing behind (the two distributions are rebuilt in place).
  build(3, 4, 5, 0);
  check_aux_orbital(cg);
  cg_state_deallocate(cg);
  // Taken after a first release, not before the first build, because the orbital counts and the
  // state distribution belong to the fixture and stay allocated. The second build replaces them by
  // arrays of the same size, so they cancel in the comparison.
  const std::int64_t released = get_allocated_memory();
  build(3, 4, 5, 0);
  check_aux_orbital(cg);
  // 16 orbital-shaped (12 x 5) and 7 state matrices (5 x 5) of 8-byte reals at least.
  EXPECT_GE(get_allocated_memory() - released, 8 * (16 * 60 + 7 * 25));
  cg_state_deallocate(cg);
  EXPECT_EQ(get_allocated_memory(), released);
  EXPECT_FALSE(cg.wf.mat.allocated());
  EXPECT_FALSE(cg.dm_h2.mat.allocated());
  EXPECT_FALSE(cg.aux[2].mat.allocated());
  EXPECT_FALSE(cg.desc_wf.row_block_dim.allocated());
  EXPECT_FALSE(cg.desc_dm.row_block_dim.allocated());
}

// ---------------------------------------------------------------------------
// Start modes
// ---------------------------------------------------------------------------

TEST_F(CgState, RandomStartHasUnitColumnsAndFollowsTheSeed) {
  // Seeded before build, since the coefficients are drawn during allocation.
  init_random(101, 202);
  build(4, 4, 6, 0);
  const RealArray2 first = cg.wf.mat;
  for (int j = 1; j <= 6; ++j) {
    double s = 0.0, lo = 1.0, hi = -1.0;
    for (int i = 1; i <= 16; ++i) {
      s += first(i, j) * first(i, j);
      lo = std::min(lo, first(i, j));
      hi = std::max(hi, first(i, j));
    }
    EXPECT_NEAR(s, 1.0, 1e-14);
    EXPECT_LT(lo, 0.0);  // values of both signs: the deviates were centred
    EXPECT_GT(hi, 0.0);
  }
  // Before scaling the elements are uniform deviates less 0.5: the ratio of
  // two elements of a column is that of the centred deviates.
  init_random(101, 202);
  RealArray2 raw(16, 6);
  random_mat(raw);
  // The normalisation factor is common to a column and drops out of the ratio. This also fixes the
  // drawing order: the start must consume the sequence exactly as random_mat does on a 16 x 6
  // matrix.
  EXPECT_DOUBLE_EQ(first(3, 2) / first(7, 2), (raw(3, 2) - 0.5) / (raw(7, 2) - 0.5));

  init_random(101, 202);
  // Repeating only the start on the existing matrices must reproduce the first result bit for bit,
  // so nothing of the old coefficients may enter.
  cg_state_init(cg, 0);
  EXPECT_EQ(max_abs_diff(cg.wf.mat, first), 0.0);
  init_random(102, 202);
  cg_state_init(cg, 0);
  EXPECT_GT(max_abs_diff(cg.wf.mat, first), 0.01);
}

TEST_F(CgState, BasisFunctionStart) {
  // Two ions of four orbitals give 8 basis functions for 8 states, the largest number this mode
  // accepts, so the whole matrix is the identity.
  build(2, 4, 8, 3);
  for (int j = 1; j <= 8; ++j)
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(cg.wf.mat(i, j), i == j ? 1.0 : 0.0);
}

TEST_F(CgState, TwoSpCombinationsPerIon) {
  build(4, 4, 8, 4);
  EXPECT_LT(orthonormality_defect(8), 1e-15);
  for (int j = 1; j <= 8; ++j)
    for (int i = 1; i <= 16; ++i) {
      // States 3 and 4 give (j + 1) / 2 = 2 and so belong to ion 2, whose rows are 5 to 8;
      // everything outside the state's own ion must be exactly zero.
      const int ion = (i - 1) / 4 + 1;  // rows of ion k belong to states 2k-1, 2k
      if (ion != (j + 1) / 2) {
        EXPECT_EQ(cg.wf.mat(i, j), 0.0);
      }
    }
  // Orthonormality alone would accept other combinations or signs, so one element of each state on
  // ion 2 is fixed: its first orbital in state 3 and its fourth in state 4.
  EXPECT_EQ(cg.wf.mat(5, 3), 0.5);
  EXPECT_EQ(cg.wf.mat(8, 4), -0.5);
}

TEST_F(CgState, TwoSpCombinationsLeaveAnOddLastStateEmpty) {
  build(4, 4, 7, 4);
  // Seven states make three full pairs, states 1 to 6. The seventh column is zero and would give a
  // defect of 1, so it is left out here and checked separately.
  EXPECT_LT(orthonormality_defect(6), 1e-15);
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(cg.wf.mat(i, 7), 0.0);
}

TEST_F(CgState, FileStartLeavesTheCoefficientsToTheFile) {
  // Start mode 1 expects a later cg_state_read; until then the coefficients are zero, not random.
  build(2, 4, 3, 1);
  for (double v : cg.wf.mat.flat()) EXPECT_EQ(v, 0.0);
}

struct BadStart {
  std::string label;
  int n_ions, orbitals, n_states, elec_start;
  std::string message;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label in its messages
// in place of a dump of the struct.
void PrintTo(const BadStart& c, std::ostream* os) { *os << c.label; }

class BadStartMode : public CgState, public ::testing::WithParamInterface<BadStart> {};

TEST_P(BadStartMode, IsFatalWithTheSizes) {
  const BadStart& c = GetParam();
  // The stop already comes out of build, because the allocation runs the start mode; the error
  // file then has to name cg_state_init as the origin.
  EXPECT_THROW(build(c.n_ions, c.orbitals, c.n_states, c.elec_start), ProgramStop);
  const std::string err = error_file();
  EXPECT_NE(err.find(c.message), std::string::npos) << err;
  EXPECT_NE(err.find("Occured in procedure cg_state_init in module cg_state_module"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BadStartMode,
    ::testing::Values(
        BadStart{"MoreStatesThanBasisFunctions", 2, 4, 9, 3,
                 "elec_start = 3 needs 9 basis functions for 9 states, but the basis has only 8"},
        // Ten states make five sp pairs, which need five ions of four orbitals.
        BadStart{"MorePairsThanIons", 4, 4, 10, 4,
                 "elec_start = 4 needs 20 basis functions for 10 states, but the basis has only 16"},
        BadStart{"NoStart", 2, 4, 3, 2, "elec_start = 2 gives the orbital-minimisation solver no starting"},
        BadStart{"UnknownStart", 2, 4, 3, 7, "elec_start = 7 gives the orbital-minimisation solver no"}),
    [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------------------
// The orbital-minimisation form of "WFS"
// ---------------------------------------------------------------------------

/// Distinct values, some with bit patterns a text round trip would lose.
double pattern(int part, int j, int i) {
  // Negative zero compares equal to zero, and the smallest denormal and 1/3 are easily lost in a
  // conversion, which is why the file tests compare bit patterns instead of values.
  static const double specials[] = {-0.0, std::numeric_limits<double>::denorm_min(), 1.0 / 3.0,
                                    -std::numeric_limits<double>::max()};
  // Since i stays below 17 and j below 31, every (part, j, i) has its own index, so a swapped
  // column or matrix shows up.
  const int idx = (part * 31 + j) * 17 + i;
  // Every fifth index takes a special value: pattern(0, 1, 3) has index 20 and gives -0.0, while
  // pattern(0, 1, 1) has index 18 and gives 1.018 / 16. The sign of the ordinary values tells the
  // two matrices apart.
  if (idx % 5 == 0) return specials[(idx / 5) % 4];
  return std::ldexp(1.0 + idx * 1e-3, (idx % 9) - 4) * (part ? -1.0 : 1.0);
}

class CgFile : public CgState {
 protected:
  void SetUp() override {
    CgState::SetUp();
    build(3, 4, 5, 3);
    for (int j = 1; j <= 5; ++j)
      for (int i = 1; i <= 12; ++i) {
        cg.wf.mat(i, j) = pattern(0, j, i);
        cg.wf_old.mat(i, j) = pattern(1, j, i);
      }
  }
};

TEST_F(CgFile, RecordsHoldTheColumnsOfCThenOfThePreviousC) {
  cg_state_write(cg, wfs_unit, "WFS");
  EXPECT_FALSE(unit_connected(wfs_unit));
  const std::string bytes = read_file("WFS");
  // Two matrices of 5 columns with 12 reals of 8 bytes, 960 bytes in all; the exact size leaves no
  // room for record markers or a header.
  ASSERT_EQ(bytes.size(), 2u * 5u * 8u * 12u);
  std::vector<double> v(bytes.size() / 8);
  std::memcpy(v.data(), bytes.data(), bytes.size());
  // The position in the file counts rows fastest, then states, then the matrix: part 1, state 5,
  // row 12 is element (5 + 4) x 12 + 11 = 119, the last of 120.
  for (int part = 0; part < 2; ++part)
    for (int j = 1; j <= 5; ++j)
      for (int i = 1; i <= 12; ++i)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(v[static_cast<std::size_t>((part * 5 + j - 1) * 12 + i - 1)]),
                  std::bit_cast<std::uint64_t>(pattern(part, j, i)));
}

TEST_F(CgFile, RoundTripIsBitExact) {
  cg_state_write(cg, wfs_unit, "WFS");
  // Both matrices are overwritten first, so a read that left any element untouched would be
  // noticed.
  cg.wf.mat.fill(7.0);
  cg.wf_old.mat.fill(7.0);
  cg_state_read(cg, wfs_unit, "WFS");
  EXPECT_FALSE(unit_connected(wfs_unit));
  for (int j = 1; j <= 5; ++j)
    for (int i = 1; i <= 12; ++i) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(cg.wf.mat(i, j)),
                std::bit_cast<std::uint64_t>(pattern(0, j, i)));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(cg.wf_old.mat(i, j)),
                std::bit_cast<std::uint64_t>(pattern(1, j, i)));
    }
}

TEST_F(CgFile, WritingOverALongerFileLeavesExactlyThisState) {
  // Longer than the 960 bytes of this state: if the old tail survived, the size check and the
  // read, which rejects any other length, would both fail.
  write_file("WFS", std::string(8192, 'x'));
  cg_state_write(cg, wfs_unit, "WFS");
  EXPECT_EQ(std::filesystem::file_size("WFS"), 2u * 5u * 8u * 12u);
  cg_state_read(cg, wfs_unit, "WFS");
  EXPECT_EQ(cg.wf_old.mat(12, 5), pattern(1, 5, 12));
}

struct FileFault {
  std::string label;
  std::string contents;  // written as "WFS"; empty: no file
  std::string message;
  long long number;  // 0: not checked
};

void PrintTo(const FileFault& c, std::ostream* os) { *os << c.label; }

class CgFileFault : public CgFile, public ::testing::WithParamInterface<FileFault> {};

TEST_P(CgFileFault, ReadingIsFatalAndLeavesTheStateAlone) {
  const FileFault& c = GetParam();
  // An empty contents string stands for a missing file, so nothing is written in that case and the
  // read has to fail on opening.
  if (!c.contents.empty()) write_file("WFS", c.contents);
  EXPECT_THROW(cg_state_read(cg, wfs_unit, "WFS"), ProgramStop);
  const std::string err = error_file();
  EXPECT_NE(err.find(c.message), std::string::npos) << err;
  EXPECT_NE(err.find("Occured in procedure cg_state_read in module cg_state_module"), std::string::npos);
  // For a wrong length the error number is the size of the file in bytes with a minus sign, for
  // example -959 for a file of 959 bytes.
  if (c.number != 0) {
    EXPECT_TRUE(test::contains(err, "FATAL ERROR No +" + std::to_string(c.number) + "\n")) << err;
  }
  // The length has to be rejected before anything is stored. The element chosen holds an ordinary
  // number, so a plain comparison is enough.
  EXPECT_EQ(cg.wf.mat(1, 1), pattern(0, 1, 1));
  EXPECT_FALSE(unit_connected(wfs_unit));
}

// The two wrong lengths lie on either side of the expected 960 bytes: 2 x 5 x 16 x 12 = 1920,
// twice as long, and 959, a single byte short.
INSTANTIATE_TEST_SUITE_P(
    Faults, CgFileFault,
    ::testing::Values(FileFault{"Missing", "", "problem opening WFS", 0},
                      // The diagonalisation form of the same sizes: records of 16 n_dim bytes.
                      FileFault{"DiagonalisationForm", std::string(2 * 5 * 16 * 12, '\0'),
                                "record length in WFS not equal to # of dim: the file holds 1920 bytes, the "
                                "orbital-minimisation form for 12 basis functions and 5 states 960",
                                -1920},
                      FileFault{"Short", std::string(959, '\0'), "record length in WFS not equal to # of dim",
                                -959}),
    [](const auto& info) { return info.param.label; });

TEST_F(CgFile, UncreatableFileIsFatal) {
  // A directory of the same name makes creating the file fail whatever the user's permissions are,
  // which a read-only file would not do for a privileged user.
  std::filesystem::create_directory("WFS");
  EXPECT_THROW(cg_state_write(cg, wfs_unit, "WFS"), ProgramStop);
  const std::string err = error_file();
  EXPECT_NE(err.find("problem creating WFS"), std::string::npos) << err;
  EXPECT_NE(err.find("Occured in procedure cg_state_write in module cg_state_module"), std::string::npos);
}

}  // namespace
}  // namespace korv
