// Tests of the debug printers of H and S: the layout of the block-store print of a two-ion system
// and of the dense tile and lower-triangle prints, with the numbers formatted independently.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "ham_test_support.hpp"
#include "hamiltonian/tb_hs_module.hpp"

namespace korv::test {
namespace {

/// A number in the edit descriptor E11.3: 0.ddd with a signed two-digit exponent, right-justified.
std::string e11_3(double v) {
  if (v == 0.0) return "  0.000E+00";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2e", std::abs(v));  // d.dde+xx: the three digits and e
  const std::string s = buf;
  const int e = std::stoi(s.substr(s.find('e') + 1)) + 1;
  std::snprintf(buf, sizeof buf, "%s0.%c%c%cE%c%02d", v < 0 ? "-" : "", s[0], s[2], s[3], e < 0 ? '-' : '+',
                std::abs(e));
  std::string out = buf;
  return std::string(11 - out.size(), ' ') + out;
}

std::string i4(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%4d", v);
  return buf;
}

std::string f20_10(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%20.10f", v);
  return buf;
}

/// Two bonded ions, an sp ion and an s ion, non-orthogonal.
class PrinterTest : public HamFiles {
 protected:
  void SetUp() override {
    HamFiles::SetUp();
    model = make_model({mask_sp, mask_s}, true, 13);
    Geometry g;
    g.periodic = false;
    g.pos = {{0.0, 0.0, 0.0}, {1.1, 1.3, -0.6}};
    g.type = {1, 2};
    g.r_cut = 3.0;
    sys = make_system(*model, g, {Vec{0.0, 0.0, 0.0}});
    calc_hs_real(sys->ham, sys->ions(), sys->box);
  }
  std::unique_ptr<tb_model_type> model;
  std::unique_ptr<TestSystem> sys;
};

TEST_F(PrinterTest, BlockStoreIsPrintedBlockByBlockInStorageOrder) {
  const ham_type& ham = sys->ham;
  for (const char* which : {"H", "s"}) {
    const RealArray2& st = which[0] == 'H' ? ham.h_ab : ham.s_ab;
    const std::vector<std::string> lines =
        unit_lines("hs_print", [&](int unit) { tb_hs_print(ham, unit, which); });
    // Expected: ion 1 (4 orbitals) with its own block (4 x 4, four values per
    // line) and the block of ion 2 (4 x 1, one value per line); ion 2 with its
    // own block (1 value) and the block of ion 1 (1 x 4, one line of four).
    struct Block {
      int il, jg, first, count, per_line;
    };
    const sparse_1d_matrix_desc_type& d = ham.desc;
    const std::vector<Block> blocks = {{1, 1, d.ublock_offset(1, 1), 16, 4},
                                       {1, 2, d.ublock_offset(2, 1), 4, 1},
                                       {2, 2, d.ublock_offset(1, 2), 1, 1},
                                       {2, 1, d.ublock_offset(2, 2), 4, 4}};
    std::vector<std::string> expect;
    for (const Block& b : blocks) {
      expect.push_back(i4(b.il) + i4(b.jg));
      for (int k = 0; k < b.count; k += b.per_line) {
        std::string line;
        for (int q = k; q < k + b.per_line; ++q) line += e11_3(st(b.first + q, b.il));
        expect.push_back(line);
      }
    }
    EXPECT_EQ(lines, expect) << which;
  }
}

TEST_F(PrinterTest, OverlapOfAnOrthogonalModelIsRefused) {
  auto orth = make_model({mask_sp, mask_s}, false, 13);
  auto s = make_system(*orth, sys->geo, {Vec{0.0, 0.0, 0.0}});
  EXPECT_THROW(tb_hs_print(s->ham, stdout_unit, "S"), ProgramStop);
  EXPECT_NE(error_file().find("No block store ham%s_ab to print"), std::string::npos) << error_file();
}

RealArray2 sample(int n) {
  RealArray2 h(n, n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) h(i, j) = (i == j ? -2.5 : 0.1) * i + 0.37 * j - 0.001 * i * j;
  return h;
}

TEST(MatrixPrintTest, TilesThenTheLowerTriangle) {
  ScratchDir dir;
  const RealArray2 h = sample(5);
  ::testing::internal::CaptureStdout();
  const std::vector<std::string> lines =
      unit_lines("matrix", [&](int unit) { print_matrix_real(h, 5, 2, unit); });
  flush_unit(stdout_unit);
  const std::string header = ::testing::internal::GetCapturedStdout();
  std::istringstream words(header);
  std::vector<std::string> w;
  for (std::string x; words >> x;) w.push_back(x);
  EXPECT_EQ(w, (std::vector<std::string>{"SIZE(H,1)=", "5", "SIZE(H,2)=", "5", "(2e11.3)"})) << header;

  // Two tiles per side (row and column 5 stay out), one line per tile column.
  std::vector<std::string> expect;
  for (int p = 1; p <= 2; ++p)
    for (int q = 1; q <= 2; ++q) {
      expect.push_back(i4(p) + i4(q));
      for (int c = 2 * q - 1; c <= 2 * q; ++c) expect.push_back(e11_3(h(2 * p - 1, c)) + e11_3(h(2 * p, c)));
    }
  for (int i = 1; i <= 5; ++i)
    for (int j = 1; j <= i; ++j) expect.push_back(i4(i) + i4(j) + f20_10(h(i, j)));
  EXPECT_EQ(lines, expect);

  // Tiles larger than the order: the lower triangle alone.
  ::testing::internal::CaptureStdout();
  const std::vector<std::string> small =
      unit_lines("small", [&](int unit) { print_matrix_real(h, 3, 4, unit); });
  flush_unit(stdout_unit);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(small.size(), 6u);
  EXPECT_EQ(small[5], i4(3) + i4(3) + f20_10(h(3, 3)));
}

TEST(MatrixPrintTest, ComplexElementsTakeTwoFields) {
  ScratchDir dir;
  ComplexArray2 h(2, 2);
  h(1, 1) = complex_t(1.5, 0.0);
  h(2, 1) = complex_t(-0.25, 0.75);
  h(1, 2) = complex_t(-0.25, -0.75);
  h(2, 2) = complex_t(-3.0, 0.0);
  ::testing::internal::CaptureStdout();
  const std::vector<std::string> lines =
      unit_lines("matrix", [&](int unit) { print_matrix_complex(h, 2, 2, unit); });
  flush_unit(stdout_unit);
  const std::string header = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(header.find("e11.3"), std::string::npos) << header;
  auto e2 = [](complex_t v) { return e11_3(v.real()) + e11_3(v.imag()); };
  auto f2 = [](complex_t v) { return f20_10(v.real()) + f20_10(v.imag()); };
  const std::vector<std::string> expect = {i4(1) + i4(1),
                                           e2(h(1, 1)) + e2(h(2, 1)),
                                           e2(h(1, 2)) + e2(h(2, 2)),
                                           i4(1) + i4(1) + f2(h(1, 1)),
                                           i4(2) + i4(1) + f2(h(2, 1)),
                                           i4(2) + i4(2) + f2(h(2, 2))};
  EXPECT_EQ(lines, expect);
}

}  // namespace
}  // namespace korv::test
