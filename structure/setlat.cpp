// The lattice generator: a lattice number, lattice parameters and an elastic strain turned into a cell.
#include "structure/setlat.hpp"

#include <cmath>
#include <span>
#include <string>

#include "core/error_module.hpp"
#include "core/io_module.hpp"

namespace korv {

namespace {

// Turns a block of free-form input into three lattice vectors, stored as the columns of a matrix,
// and the volume of their cell. The block is read strictly in order: a lattice number, its
// parameters, a strain type and, when that is not zero, the strain parameters. A positive lattice
// number takes lengths, a negative one takes a volume with ratios or an angle that are first
// converted to lengths, and zero takes explicit vectors with scale factors. The strain is then
// applied, the scale factors follow, and the volume is computed from the finished matrix. Bad
// input ends in a fatal report after the error code has been set.
constexpr std::string_view module_name = "setlat";
constexpr std::string_view proc_name = "setlat";

constexpr double sqrt3_half = 0.8660254037844386;      // sqrt(3)/2
constexpr double two_over_sqrt3 = 1.1547005383792517;  // 2/sqrt(3)

// Error codes of the block.
constexpr int err_bad_lattice = 1;
constexpr int err_latnum = 2;
// Covers unreadable lengths, volumes, vectors and scale factors as well as ratios and angles
// outside their allowed range.
constexpr int err_param = 3;
constexpr int err_strain = 4;

// A number as the free-form layer writes it, without the surrounding blanks.
std::string num(double v) {
  std::string s = free_str(v);
  const auto b = s.find_first_not_of(' ');
  const auto e = s.find_last_not_of(' ');
  // A string of blanks alone has no first non-blank character and is returned unchanged, which
  // keeps substr from being called with npos.
  return b == std::string::npos ? s : s.substr(b, e - b + 1);
}

bool ok(ReadStatus st) { return st == ReadStatus::ok; }

// std::pow gives NaN for a negative base with a fractional exponent, so x must not be negative;
// the callers take the absolute value of the volume and ratios first.
double cbrt_pos(double x) { return std::pow(x, 1.0 / 3.0); }

// Reports a failure of the block: the messages of the lattice generator on
// standard output (and standard error), then the fatal report naming the value.
[[noreturn]] void fail(int& ierr, int code, std::string_view stderr_text, std::string_view stdout_text,
                       const std::string& message) {
  // The code is stored first because control does not come back from the fatal report. For the
  // same reason callers need no return after fail.
  ierr = code;
  if (!stderr_text.empty()) write_free(stderr_unit, stderr_text);
  write_free(stdout_unit, stdout_text);
  fatal_error(message, code, proc_name, module_name);
}

void set_columns(Mat3View a, const Vec3& a1, const Vec3& a2, const Vec3& a3) {
  // The pointers let the loop pick the vector by column number; the matrix counts from 1 and Vec3
  // from 0, hence the shifts by one.
  const Vec3* v[3] = {&a1, &a2, &a3};
  for (int j = 1; j <= 3; ++j)
    for (int i = 1; i <= 3; ++i) a(i, j) = (*v[j - 1])[static_cast<std::size_t>(i - 1)];
}

double det3(Mat3View m) {
  // Expansion along the first row. The sign depends on the handedness of the columns, so setlat
  // uses the absolute value as the volume.
  return m(1, 1) * (m(2, 2) * m(3, 3) - m(2, 3) * m(3, 2)) -
         m(1, 2) * (m(2, 1) * m(3, 3) - m(2, 3) * m(3, 1)) +
         m(1, 3) * (m(2, 1) * m(3, 2) - m(2, 2) * m(3, 1));
}

// A ratio that a volume form divides by must be a finite non-zero number.
void check_ratio(int& ierr, int n, std::string_view label, double r) {
  // Negative ratios pass this test; the volume forms divide by their absolute value. NaN and
  // infinity are caught by isfinite.
  if (!(std::isfinite(r) && r != 0.0))
    fail(ierr, err_param, "", "setlat:  error in lattice parameter input",
         "Lattice type " + std::to_string(n) + ": the ratio " + std::string(label) + " = " + num(r) +
             " must be a finite non-zero number");
}

// The lattice vectors of lattice |n| from the lengths a, b, c (b also the
// off-diagonal length of the rhombohedral lattice).
void build_lattice(Mat3View m, int kind, double a, double b, double c) {
  // The cell volume of each case must match volume_factor. For kind 1 the determinant is 2 h^3 =
  // a^3/4, which is why its factor is 4; changing vectors here means checking the factor there.
  const double h = a / 2.0;
  switch (kind) {
    case 1:
      set_columns(m, {0, h, h}, {h, 0, h}, {h, h, 0});
      break;
    case 2:
      set_columns(m, {-h, h, h}, {h, -h, h}, {h, h, -h});
      break;
    case 3:
      set_columns(m, {h, -sqrt3_half * a, 0}, {h, sqrt3_half * a, 0}, {0, 0, c});
      break;
    case 4:
      set_columns(m, {a, 0, 0}, {0, a, 0}, {0, 0, a});
      break;
    case 5:
      set_columns(m, {a, 0, 0}, {0, a, 0}, {0, 0, c});
      break;
    case 6:
      set_columns(m, {a, 0, 0}, {0, a, 0}, {h, h, c / 2.0});
      break;
    case 7:
      set_columns(m, {a, 0, 0}, {0, b, 0}, {0, 0, c});
      break;
    case 8:
      set_columns(m, {h, -b / 2.0, 0}, {h, b / 2.0, 0}, {0, 0, c});
      break;
    case 9:
      set_columns(m, {h, -h, 0}, {h, h, 0}, {0, 0, c});
      break;
    case 10:
      set_columns(m, {h, -h, 0}, {h, h, 0}, {h, 0, c / 2.0});
      break;
    case 11:
      set_columns(m, {0, h, c / 2.0}, {h, 0, c / 2.0}, {h, h, 0});
      break;
    case 12:
      // The volume is (a - b)^2 (a + 2b), the expression that the conversion from volume and angle
      // in read_bravais inverts.
      set_columns(m, {a, b, b}, {b, a, b}, {b, b, a});
      break;
    case 13:
      set_columns(m, {-h, h, c / 2.0}, {h, -h, c / 2.0}, {h, h, -c / 2.0});
      break;
    // Not reached from setlat, which limits the lattice number to 13 in magnitude and handles 0
    // itself.
    default:
      break;
  }
}

const char* lattice_name_format(int kind) {
  // The strings are complete formats with a quoted literal inside, so they are written without
  // data items.
  switch (kind) {
    case 1:
      return "('fcc lattice')";
    case 2:
      return "('bcc lattice')";
    case 3:
      return "('hexagonal lattice')";
    case 4:
      return "('simple cubic lattice')";
    case 5:
      return "('tetragonal lattice')";
    case 6:
      return "('body-centered tetragonal lattice')";
    case 7:
      return "('orthorhombic lattice')";
    case 8:
      return "('base-centered orthorhombic lattice')";
    case 9:
      return "('rotated tetragonal lattice')";
    case 10:
      return "('face-centered tetragonal lattice')";
    case 11:
      return "('fcc-like face-centered tetragonal lattice')";
    case 12:
      return "('rhombohedral lattice')";
    case 13:
      return "('bcc-like bct lattice')";
    default:
      return "('')";
  }
}

// Parameters of each lattice kind: 1 = a; 2 = a c; 3 = a b c; 4 = rhombohedral a b.
int parameter_form(int kind) {
  // The result minus 1 is the index into parameter_forms, so the numbering here and the row order
  // there must change together.
  switch (kind) {
    case 1:
    case 2:
    case 4:
      return 1;
    case 7:
    case 8:
      return 3;
    case 12:
      return 4;
    default:
      return 2;
  }
}

// Factor f of the volume forms a = (f |V| / |ratios|)^(1/3).
double volume_factor(int kind) {
  // The factor is the reciprocal of the cell volume in units of a^3 times the ratios. Kind 12 does
  // not use it, since its lengths come from the angle.
  switch (kind) {
    case 1:
    case 10:
    case 11:
      return 4.0;
    case 2:
    case 6:
    case 8:
    case 9:
    case 13:
      return 2.0;
    case 3:
      return two_over_sqrt3;
    default:
      return 1.0;
  }
}

// Reads one number of the block (the lattice number or the strain type) and
// echoes it with `format` on standard output and on unit_out; an unreadable
// one fails with `code`.
int read_echoed_int(FreeReader& in, int unit_out, int& ierr, int code, std::string_view stdout_text,
                    const std::string& message, std::string_view format) {
  // On success the number is echoed on both standard output and unit_out, whereas the parameters
  // that follow are echoed on unit_out alone.
  int v = 0;
  if (!ok(in(v))) fail(ierr, code, "", stdout_text, message);
  write_fmt(stdout_unit, format, v);
  write_fmt(unit_out, format, v);
  return v;
}

// The parameters of each form and their echo, for the lengths (lattice number
// above 0) and for the volume with the ratios or the angle (below 0).
struct ParameterForm {
  // The count holds for both signs of the lattice number, because a volume with its ratios or
  // angle has as many numbers as the lengths they replace.
  int count;
  const char* lengths;
  const char* volume;
};
constexpr ParameterForm parameter_forms[4] = {
    {1, "(' a = ',f12.5)", "(' V = ',f12.5)"},
    {2, "(' a = ',f12.5,' c = ',f12.5)", "(' V = ',f12.5,' c/a = ',f10.6)"},
    {3, "(' a = ',f12.5,' b = ',f12.5,' c = ',f12.5)", "(' V = ',f12.5,' b/a = ',f10.6,' c/a = ',f10.6)"},
    {2, "(' a = ',f12.5,' b = ',f12.5)", "(' V = ',f12.5,' theta = ',f10.6)"}};

// Reads x(1..count) in one free-form read and echoes them with `format`;
// false when the read fails (nothing is echoed then).
bool read_and_echo(FreeReader& in, int unit_out, std::string_view format, int count, double x[3]) {
  const ReadTarget targets[3] = {x[0], x[1], x[2]};
  // Only the first count targets are passed to the reader, so the remaining elements of x keep the
  // values set by the caller.
  if (!ok(in.read(std::span<const ReadTarget>(targets, static_cast<std::size_t>(count))))) return false;
  write_fmt(unit_out, format, FmtItems(x, x + count));
  return true;
}

// Lattice kinds n != 0: name line, parameters and their echo, vectors.
void read_bravais(Mat3View m, double& vol, FreeReader& in, int unit_out, int n, int& ierr) {
  // The magnitude selects the geometry and the sign selects how the parameters are to be
  // understood.
  const int kind = std::abs(n);
  const int form = parameter_form(kind);
  const std::string bad_read = "Unreadable lattice parameters of lattice type " + std::to_string(n);
  write_fmt(unit_out, lattice_name_format(kind));
  const ParameterForm& pf = parameter_forms[form - 1];
  double par[3] = {0.0, 0.0, 0.0};
  if (!read_and_echo(in, unit_out, n > 0 ? pf.lengths : pf.volume, pf.count, par))
    fail(ierr, err_param, "", "setlat:  error in lattice parameter input", bad_read);
  double a = 0.0, b = 0.0, c = 0.0;
  if (n > 0) {
    // The lengths: a, then c (form 2), b and c (form 3) or b (form 4).
    a = par[0];
    // Lengths that a form does not supply stay 0; build_lattice does not use them for the kinds of
    // that form.
    if (form == 2) c = par[1];
    if (form == 3 || form == 4) b = par[1];
    if (form == 3) c = par[2];
  } else {
    // For kind 12, r1 is the angle in radians and not a ratio.
    const double v = par[0], r1 = par[1], r2 = par[2];
    // A provisional value: setlat replaces it by the volume of the finished cell, which is never
    // negative.
    vol = v;
    const double av = std::abs(v);
    switch (form) {
      case 1:
        // For kind 1 and V = 16 this gives a = (4 * 16)^(1/3) = 4, and the cell volume 4^3/4 is 16
        // again.
        a = cbrt_pos(volume_factor(kind) * av);
        break;
      case 2:
        check_ratio(ierr, n, "c/a", r1);
        a = cbrt_pos(volume_factor(kind) * av / std::abs(r1));
        // For kind 5 with V = 16 and c/a = 2, a = (16/2)^(1/3) = 2 and c = 4. A negative ratio
        // keeps its sign in c except for kind 3, where c is made positive.
        c = (kind == 3 ? std::abs(r1) : r1) * a;
        break;
      case 3:
        check_ratio(ierr, n, "b/a", r1);
        check_ratio(ierr, n, "c/a", r2);
        // Kind 7 with V = 48, b/a = 2 and c/a = 3 gives a = (48/6)^(1/3) = 2, b = 4 and c = 6.
        a = cbrt_pos(volume_factor(kind) * av / std::abs(r1 * r2));
        b = r1 * a;
        c = r2 * a;
        break;
      default: {
        // Rhombohedral from the volume and the angle between the vectors.
        const double ct = std::cos(r1);
        // Three vectors with equal mutual angles lie in one plane at cos(theta) = -0.5, and no
        // such arrangement exists below that value.
        if (ct < -0.5) {
          write_free(stdout_unit, "Angle to large for lattice 12");
          ierr = err_param;
          fatal_error("Angle to large for lattice 12: theta = " + num(r1) + " rad has cos(theta) below -0.5",
                      err_param, proc_name, module_name);
        }
        // Catches what the test above lets through: exactly -0.5, where the vectors are coplanar,
        // 1, where they coincide and the formula would divide by zero, and NaN.
        if (!(ct > -0.5 && ct < 1.0))
          fail(ierr, err_param, "", "setlat:  error in lattice parameter input",
               "Lattice type -12: theta = " + num(r1) +
                   " rad gives a degenerate cell (cos(theta) must lie in (-0.5, 1))");
        // With a = (1 + x) t and b = x t, the angle condition becomes (1 + 3x)^2 = (1 + 2 ct)/(1 -
        // ct), and the volume is t^3 (1 + 3x). For ct = 0, x = 0 and the cell is a cube; for ct =
        // 0.5, x = 1/3, so a = 4t/3 and b = t/3.
        const double x = (std::sqrt((1.0 + 2.0 * ct) / (1.0 - ct)) - 1.0) / 3.0;
        const double t = cbrt_pos(av / (1.0 + 3.0 * x));
        a = (1.0 + x) * t;
        b = x * t;
        break;
      }
    }
  }
  build_lattice(m, kind, a, b, c);
}

// Strain parameters of type t, their echo and the six components; false for a type not in the table.
bool read_strain(FreeReader& in, int unit_out, int t, double e[6], int& ierr) {
  const std::string bad_read = "Unreadable strain parameters of strain type " + std::to_string(t);
  // Control does not return from this helper, so the formulas after each range test can rely on
  // the tested condition.
  auto bad_value = [&](const std::string& what) {
    fail(ierr, err_strain, "", "setlat:  error in strain input",
         "Strain type " + std::to_string(t) + ": " + what);
  };
  double x = 0.0, x2 = 0.0;
  switch (t) {
    case 1:
      // The six components are taken as given: three diagonal ones, then the yz, xz and xy shears,
      // which setlat halves when it builds the matrix. This type skips the second switch.
      if (!ok(in(e[0], e[1], e[2], e[3], e[4], e[5])))
        fail(ierr, err_strain, "", "setlat:  error in strain input", bad_read);
      write_fmt(unit_out, "('e_i = ',6f10.6)", e[0], e[1], e[2], e[3], e[4], e[5]);
      return true;
    case 2:
    case -2:
    case 3:
    case -3:
    case 6:
      if (!ok(in(x2))) fail(ierr, err_strain, "", "setlat:  error in strain input", bad_read);
      // Type 6 accepts a signed square: -0.04 gives x = -0.2 and x2 = 0.04, so the sign survives
      // in x while the echo shows the magnitude.
      if (t == 6) {
        x = x2 >= 0.0 ? std::sqrt(x2) : -std::sqrt(std::abs(x2));
        x2 = std::abs(x2);
      }
      write_fmt(unit_out, "('x^2 = ',f12.8)", x2);
      if (t != 6) {
        // The test follows the echo, so the rejected value already stands in the output. Its
        // negated form also rejects NaN.
        if (!(x2 >= 0.0)) bad_value("x^2 = " + num(x2) + " must not be negative");
        x = std::sqrt(x2);
      }
      break;
    case 21:
    case -21:
    case 4:
    case 5:
      // These types read x itself; 21 and -21 lead to the same strains as 2 and -2, which read x^2
      // and so cannot give a negative x.
      if (!ok(in(x))) fail(ierr, err_strain, "", "setlat:  error in strain input", bad_read);
      write_fmt(unit_out, "('x = ',f12.8)", x);
      x2 = x * x;
      break;
    default:
      // An unknown type leaves before reading further input, and setlat reports it.
      return false;
  }
  switch (t) {
    case 2:
    case 21:
      if (!(std::abs(x) < 1.0)) bad_value("x = " + num(x) + " must lie in (-1, 1)");
      // The two stretches are reciprocal, so the volume is kept: x = 0.6 gives factors 2 and 0.5,
      // that is e = 1 and -0.5.
      e[0] = std::sqrt((1.0 + x) / (1.0 - x)) - 1.0;
      e[1] = std::sqrt((1.0 - x) / (1.0 + x)) - 1.0;
      break;
    case -2:
    case -21:
      if (!(std::abs(x) < 1.0)) bad_value("x = " + num(x) + " must lie in (-1, 1)");
      e[0] = x;
      e[1] = -x;
      // The third axis makes up for the area factor 1 - x^2. For x = 0.5 the factors 1.5, 0.5 and
      // 4/3 multiply to 1.
      e[2] = x2 / (1.0 - x2);
      break;
    case 3:
      // The shear enters the matrix as x/2, so the xy block has determinant (1 + x^2/4) - x^2/4 =
      // 1.
      e[0] = e[1] = std::sqrt(1.0 + x2 / 4.0) - 1.0;
      e[5] = x;
      break;
    case -3:
      if (!(x2 < 4.0)) bad_value("x^2 = " + num(x2) + " must be below 4");
      // Here the xy block shrinks the area by 1 - x^2/4 and the third axis grows by 4/(4 - x^2);
      // for x^2 = 2 these are 0.5 and 2. At x^2 = 4 the division would fail, hence the bound.
      e[2] = x2 / (4.0 - x2);
      e[5] = x;
      break;
    case 4:
      if (!(1.0 + x > 0.0)) bad_value("x = " + num(x) + " must be above -1");
      // Changes the ratio of the third axis to the other two by 1 + x at constant volume: x = 7
      // gives factors 0.5, 0.5 and 4.
      e[0] = e[1] = std::pow(1.0 + x, -1.0 / 3.0) - 1.0;
      e[2] = std::pow(1.0 + x, 2.0 / 3.0) - 1.0;
      break;
    case 5:
      if (!(1.0 + 3.0 * x > 0.0)) bad_value("x = " + num(x) + " must be above -1/3");
      // With k = (1 + 3x)^(-1/3) the matrix has (1 + x) k on the diagonal and x k elsewhere, so
      // its determinant k^3 (1 + 3x) is 1. The factor 2 in the shears cancels the later halving.
      e[0] = e[1] = e[2] = (1.0 + x) * std::pow(1.0 + 3.0 * x, -1.0 / 3.0) - 1.0;
      e[3] = e[4] = e[5] = 2.0 * x * std::pow(1.0 + 3.0 * x, -1.0 / 3.0);
      break;
    case 6:
      // The yz block has determinant (1 + x^2/4) - x^2/4 = 1, and the sign of x sets the direction
      // of the shear.
      e[2] = x2 / 4.0;
      e[3] = x;
      break;
    default:
      break;
  }
  // The range tests bound x but do not exclude overflow in the powers and squares, so the results
  // are tested as well.
  for (int k = 0; k < 6; ++k)
    if (!std::isfinite(e[k])) bad_value("the strain parameters give a non-finite strain component");
  return true;
}

}  // namespace

void setlat(Mat3View a, double& vol, int unit_in, int unit_out, int& ierr) {
  // The reader is local to this call; a caller that holds its own reader uses the other overload.
  FreeReader in = unit_reader(unit_in);
  setlat(a, vol, in, unit_out, ierr);
}

void setlat(Mat3View a, double& vol, FreeReader& in, int unit_out, int& ierr) {
  for (int j = 1; j <= 3; ++j)
    for (int i = 1; i <= 3; ++i) a(i, j) = 0.0;
  ierr = 0;

  const int n = read_echoed_int(in, unit_out, ierr, err_latnum, "setlat:  error in latnum input",
                                "Unreadable lattice number in the lattice block", "(/'Lattice type ',i5)");
  // This also guarantees that read_bravais receives a kind from 1 to 13.
  if (std::abs(n) > 13)
    fail(ierr, err_bad_lattice, "Unknown lattice type", "setlat:  bad lattice",
         "Lattice type " + std::to_string(n) + " is not one of -13 to 13");

  // Only lattice type 0 reads scale factors; the other types do not use these values.
  double s[3] = {1.0, 1.0, 1.0};
  if (n == 0) {
    write_fmt(unit_out, "('Arbitrary lattice')");
    Vec3 v[3];
    // The nine numbers come vector by vector: the first three are the components of the first
    // vector, which becomes column 1.
    if (!ok(in(v[0][0], v[0][1], v[0][2], v[1][0], v[1][1], v[1][2], v[2][0], v[2][1], v[2][2])))
      fail(ierr, err_param, "", "setlat:  error in lattice parameter input",
           "Unreadable lattice vectors of lattice type 0");
    for (int k = 0; k < 3; ++k)
      write_fmt(unit_out, "('a(',i1,') = ',3f12.5)", k + 1, v[k][0], v[k][1], v[k][2]);
    set_columns(a, v[0], v[1], v[2]);
    if (!ok(in(s[0], s[1], s[2])))
      fail(ierr, err_param, "", "setlat:  error in lattice parameter input",
           "Unreadable scale factors of lattice type 0");
    // A zero stands for "no scaling" along that axis, so it cannot flatten the cell. The echo
    // below shows the replaced value.
    for (double& f : s)
      if (f == 0.0) f = 1.0;
    write_fmt(unit_out, "('Scale factors = ',3f10.5)", s[0], s[1], s[2]);
  } else {
    read_bravais(a, vol, in, unit_out, n, ierr);
  }

  // The strain type is read for every lattice number, so an unstrained cell still needs an
  // explicit 0 in the block.
  const int t =
      read_echoed_int(in, unit_out, ierr, err_strain, "setlat:  error in strain input",
                      "Unreadable strain type in the lattice block", "(/'Elastic strain field ',i5)");
  if (t != 0) {
    double e[6] = {0, 0, 0, 0, 0, 0};
    if (!read_strain(in, unit_out, t, e, ierr))
      fail(ierr, err_strain, "Unknown strain type", "setlat:  error in strain input",
           "Strain type " + std::to_string(t) + " is not one of 0, 1, 2, -2, 21, -21, 3, -3, 4, 5, 6");
    // The unit matrix plus the strain. Each shear is split evenly between its two symmetric
    // places, so the strain adds no rotation part.
    const double E[3][3] = {{1.0 + e[0], e[5] / 2.0, e[4] / 2.0},
                            {e[5] / 2.0, 1.0 + e[1], e[3] / 2.0},
                            {e[4] / 2.0, e[3] / 2.0, 1.0 + e[2]}};
    for (int j = 1; j <= 3; ++j) {
      // The column is copied first because each new component needs all three old ones, and a(1,
      // j) is overwritten before the second is computed.
      const Vec3 v = a.column(j);
      for (int i = 1; i <= 3; ++i) a(i, j) = E[i - 1][0] * v[0] + E[i - 1][1] * v[1] + E[i - 1][2] * v[2];
    }
  }
  // The factors act on Cartesian components and not on whole vectors: s[0] multiplies the x
  // component of each vector. They follow the strain, and with a shear present the reverse order
  // would give a different cell.
  if (n == 0)
    for (int j = 1; j <= 3; ++j)
      for (int i = 1; i <= 3; ++i) a(i, j) *= s[i - 1];

  // Testing the components before the determinant lets the report name the offending one instead
  // of only a bad volume.
  for (int j = 1; j <= 3; ++j)
    for (int i = 1; i <= 3; ++i)
      if (!std::isfinite(a(i, j)))
        fail(ierr, err_bad_lattice, "", "setlat:  bad lattice",
             "Lattice type " + std::to_string(n) + " gives a non-finite lattice vector component a(" +
                 std::to_string(i) + "," + std::to_string(j) + ") = " + num(a(i, j)));
  const double v = std::abs(det3(a));
  if (v == 0.0)
    fail(ierr, err_bad_lattice, "Zero Volume", "setlat:  bad lattice",
         "Lattice type " + std::to_string(n) + " gives a cell of zero volume");
  // Finite components can still overflow in the triple products, and a resulting NaN would pass
  // the test for zero above.
  if (!std::isfinite(v))
    fail(ierr, err_bad_lattice, "", "setlat:  bad lattice",
         "Lattice type " + std::to_string(n) + " gives a cell of non-finite volume " + num(v));
  // This volume includes strain and scaling, and for negative lattice numbers it replaces the
  // value that was read.
  vol = v;
}

}  // namespace korv
