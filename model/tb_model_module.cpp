// The tight-binding model: records, parameter file reader and echo, free-atom energies,
// environment-dependent on-site terms and their gradients, and the model broadcast.
#include "model/tb_model_module.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "core/allocate_module.hpp"
#include "core/dlexlib.hpp"
#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/io_module.hpp"
#include "core/mpi_module.hpp"
#include "model/sk_module.hpp"
#include "structure/image_module.hpp"
#include "structure/ions_module.hpp"
#include "structure/nn_module.hpp"

namespace korv {

namespace {

// Reads the tight-binding parameters on the root process, converts them from Rydberg and bohr to
// eV and Angstrom, and shares the finished records with the other processes. tb_model_read_param
// numbers the pair records first, reads header, on-site and off-site values in file order, lets
// init_model convert and check them, then broadcasts and derives the free-atom energies. For a
// given structure, init_on_site or init_on_site_grad sums neighbour densities into an
// onsite_density_type, and calc_h_ii_sk_param and calc_dh_ii_sk_param turn these into on-site
// energies and gradients. A density pass therefore has to precede either of them.
constexpr std::string_view module_name = "tb_model_module";

// Conversion factors from Ry = 13.6058 eV and a0 = 0.529177 Angstrom.
constexpr double inv_sqrt_a0 = 1.3746733713047457;  // 1/sqrt(a0)
// The power of a0 follows the power of r that a coefficient multiplies, so that every term of the
// polynomial ends in the same unit: b r needs Ry/a0, c r^2 needs Ry/a0^2. All these factors come
// from the same two constants and have to be changed together.
constexpr double ry_per_a0 = 25.711245953622324;    // Ry/a0
constexpr double ry_per_a0_2 = 48.58723253962724;   // Ry/a0^2
constexpr double inv_a0 = 1.8897268777743552;       // 1/a0
constexpr double inv_a0_2 = 3.5710676725828128;     // 1/a0^2
constexpr double inv_a0_3 = 6.748342563230852;      // 1/a0^3

// Lower bound of the squared length of an own-image translation: excludes
// the zero translation (the single-precision value of 1e-6).
constexpr double own_image_min2 = static_cast<double>(1e-6f);

}  // namespace

// ===========================================================================
// Operations on integral records
// ===========================================================================

void sk_param_map_p2a(const sk_param_type& sk, std::array<double, n_sk_param>& a) {
  // The array index of an entry is its place in sk_array_order. swap_offsite, the echo tables and
  // the broadcast buffers depend on that order, so reordering it means changing their index lists
  // too.
  for (int k = 0; k < n_sk_param; ++k) a[k] = sk.*sk_array_order[k];
}

void sk_param_map_a2p(const std::array<double, n_sk_param>& a, sk_param_type& sk) {
  for (int k = 0; k < n_sk_param; ++k) sk.*sk_array_order[k] = a[k];
}

void sk_param_set(sk_param_type& sk, double value) {
  for (auto e : sk_array_order) sk.*e = value;
}

void sk_param_scale(sk_param_type& sk, double factor) {
  for (auto e : sk_array_order) sk.*e *= factor;
}

// Used on the d coefficients, which the file gives as square roots: squaring makes the decay
// constant of exp(-d r) non-negative whatever the sign in the file. Applying it twice would give
// fourth powers.
void sk_param_square(sk_param_type& sk) {
  for (auto e : sk_array_order) sk.*e *= sk.*e;
}

void scale_onsite(onsite_param_type& o, double factor) {
  o.a *= factor;
  o.b *= factor;
  o.c *= factor;
  o.d *= factor;
}

// ===========================================================================
// Parameter file
// ===========================================================================

namespace {

// The reader's view of the open parameter file: every line it takes is counted
// so that a message can name the line at fault.
class ParamFile {
 public:
  // The reader's callback captures this and draws its lines through next_line, so whole-line reads
  // and value reads advance one shared line count. A copied or moved ParamFile would hold a
  // callback that still points at the old object; keep it in place for its lifetime.
  ParamFile(int unit, std::string name)
      : unit_(unit), name_(std::move(name)), values_([this](std::string& s) { return next_line(s); }) {}

  const std::string& name() const { return name_; }
  int line() const { return line_; }

  // A text read: the next whole line, at most 80 characters.
  std::string text(std::string_view what) {
    std::string s;
    // End of file is fatal here, so a caller gets a line whenever text returns. It may be empty or
    // shorter than 80 characters, which column() allows for.
    if (!next_line(s)) ended(what);
    if (s.size() > 80) s.resize(80);
    return s;
  }

  // A value read: the first value from the next line on; the rest of the line
  // on which it stands is passed over.
  double real(std::string_view what) {
    // The NaN is a marker: a read that reports success but stores nothing, as a null value in
    // free-form input does, leaves it in place and check reports it. A NaN or infinity written in
    // the file is refused by the same test.
    double v = std::numeric_limits<double>::quiet_NaN();
    const ReadStatus st = values_(v);
    check(st, std::isfinite(v), what);
    return v;
  }

  int integer(std::string_view what) {
    // Integers have no NaN, so the smallest int marks a value that was not stored. A file that
    // really held this number would be reported as having no value.
    constexpr int unset = std::numeric_limits<int>::min();
    int v = unset;
    const ReadStatus st = values_(v);
    check(st, v != unset, what);
    return v;
  }

  // A pair read: two values, the second on the same or a following line.
  void pair(double& a, double& b, std::string_view what) {
    // Both targets are set to NaN first, so a pair of which one value arrives is refused as a
    // whole.
    a = b = std::numeric_limits<double>::quiet_NaN();
    const ReadStatus st = values_(a, b);
    check(st, std::isfinite(a) && std::isfinite(b), what);
  }

  [[noreturn]] void fail(const std::string& message, long long number) const {
    fatal_error(message, number, "tb_model_read_param", module_name);
  }

  [[noreturn]] void fail_here(std::string_view what, std::string_view problem) const {
    // line_ is the last line taken from the file, which is the line the reader had reached when
    // the value failed.
    fail(std::string(problem) + " " + std::string(what) + fmt("(a,i0,a)", " on line ", line_, " of ") + name_,
         line_);
  }

 private:
  bool next_line(std::string& s) {
    // The count goes up after a successful read, so at the end of the file line_ still names the
    // last line that exists, as ended() reports it.
    if (!read_line(unit_, s)) return false;
    ++line_;
    return true;
  }

  [[noreturn]] void ended(std::string_view what) const {
    fail(name_ + fmt("(a,i0,a)", " ends after line ", line_, ": ") + std::string(what) + " is missing",
         line_);
  }

  void check(ReadStatus st, bool have_value, std::string_view what) const {
    // The status is tested before the marker, because after a failed read the target may hold the
    // marker as well and the message would then give the wrong cause.
    if (st == ReadStatus::end_of_file) ended(what);
    if (st == ReadStatus::error) fail_here(what, "unreadable value for");
    if (!have_value) fail_here(what, "no value for");
  }

  int unit_;
  std::string name_;
  int line_ = 0;
  FreeReader values_;
};

// Numbers at the start of an electron line: up to five leading values that the
// free-form reader accepts, the first failure ending the count.
int leading_numbers(const std::string& line, std::array<double, 5>& x) {
  // The line is parsed afresh for one value, then two, and so on, because one read of five values
  // would fail as a whole on a shorter line. For "2 0 7" the tries with 1, 2 and 3 values succeed,
  // the try with 4 does not, and the result is 3.
  int m = 0;
  for (int c = 1; c <= 5; ++c) {
    FreeReader one = text_reader(line);
    std::vector<double> v(static_cast<std::size_t>(c), std::numeric_limits<double>::quiet_NaN());
    std::vector<ReadTarget> t(v.begin(), v.end());
    if (one.read(t) != ReadStatus::ok) break;
    bool all = true;
    for (double y : v) all = all && std::isfinite(y);
    if (!all) break;
    // Copied after the whole try has succeeded, so a failed try leaves the values of the previous
    // one. Entries of x beyond the returned count keep what the caller put there.
    for (int k = 0; k < c; ++k) x[static_cast<std::size_t>(k)] = v[static_cast<std::size_t>(k)];
    m = c;
  }
  return m;
}

constexpr bool valid_orbital_code(int code) {
  return code == 1 || code == 3 || code == 4 || code == 5 || code == 6 || code == 8 || code == 9;
}

std::string pair_name(int i, int j) { return fmt("(a,i0,a,i0)", "pair ", i, "-", j); }

// ---- set-up steps -----------------------------------------------------------

void init_tables(Array<atomic_type, 1>& species, tb_model_type& model) {
  // Same-species pairs are numbered first, then the pairs i < j, then their mirrors. For two
  // species (1,1), (2,2), (1,2), (2,1) get 1, 2, 3, 4. Other code relies on this: param(s) is the
  // record of species s with itself, the first n(n+1)/2 records are the unordered pairs, and a
  // record i > j is reached after the (j,i) record it is built from.
  const int n = static_cast<int>(species.size());
  model.n_species = n;
  model.n_pairs = n * n;
  model.pair_index = IntArray2(n, n);
  int k = 0;
  for (int s = 1; s <= n; ++s) model.pair_index(s, s) = ++k;
  for (int i = 1; i <= n; ++i)
    for (int j = i + 1; j <= n; ++j) model.pair_index(i, j) = ++k;
  for (int i = 1; i <= n; ++i)
    for (int j = i + 1; j <= n; ++j) model.pair_index(j, i) = ++k;
  // The tables are sized from the species array, so the caller has to give that its final size
  // beforehand. They are built on each process, which is why bcast_model does not send pair_index.
  model.param = Array<tb_param_type, 1>(n * n);
  model.e_atom = RealArray1(n);
}

struct Header {
  // the upper-cased header line
  std::string line;
  // header column 6 is '1': pair potential and core radii
  bool pair_pot = false;
  // header column 7 is '1': cubic overlap form of the same-species records
  bool cubic_overlap = false;
};

// Columns count from 1, and one beyond the end of the line reads as a blank, so a short header
// simply leaves its optional flags off.
char column(const std::string& s, std::size_t col) { return col <= s.size() ? s[col - 1] : ' '; }

void read_header(ParamFile& f, Array<atomic_type, 1>& species, tb_model_type& model, Header& h,
                 std::vector<ao_type>& sets) {
  // Both lines are taken as whole lines before the first free-form value, so the numbers start on
  // the third line of the file.
  h.line = f.text("the header line");
  std::string second = f.text("the second line");
  upper(h.line);
  upper(second);

  // The first letter chooses between a non-orthogonal (N) and an orthogonal (O) model;
  // preinit_param reads it again from the stored line. A second letter M is recognised here so
  // that it gets its own message below.
  const char c1 = column(h.line, 1), c2 = column(h.line, 2);
  if (!((c1 == 'N' || c1 == 'O') && (c2 == 'N' || c2 == 'M')))
    f.fail("unrecognised format for the parameter file " + f.name(), -1);
  if (c2 == 'M')
    f.fail(f.name() +
               " contains spin polarized parameters.Trying to run spin-polarized calculation with non-spin "
               "polarized version. Recompile code with -DSPIN.",
           -1);
  h.cubic_overlap = column(h.line, 7) == '1';
  h.pair_pot = column(h.line, 6) == '1';
  if (h.pair_pot) write_free(out_unit, "Using pair potential for core-repulsion hack!!!");
  write_free(out_unit, "parameter file " + f.name() + " assumed to be in the new numbered format.");

  // The count must equal the size of the species array because the tables already exist with that
  // size; the loops below index them with n.
  const int n = f.integer("the species count");
  if (n != model.n_species)
    fatal_error("# of species in TBPARAM inconsistent with POSKORV", n, "tb_model_read_param", module_name);

  // The pairs i <= j: three species give 6, records 1 to 6, of which 1 to 3 are the same-species
  // ones.
  const int n_unordered = n * (n + 1) / 2;
  auto pair_of = [&](int k) {
    // Inverse of pair_index by search over i <= j. For k from 1 to n_unordered a match exists, so
    // the {0, 0} at the end is not reached from the loops below.
    for (int i = 1; i <= n; ++i)
      for (int j = i; j <= n; ++j)
        if (model.pair_index(i, j) == k) return std::pair{i, j};
    return std::pair{0, 0};
  };
  for (int k = 1; k <= n_unordered; ++k) {
    tb_param_type& p = model.param(k);
    const auto [i, j] = pair_of(k);
    const std::string what = "rc and l0 of " + pair_name(i, j);
    // The first value is the outer cut-off radius. It stays in r0 until init_model copies it to rc
    // and moves r0 inwards.
    f.pair(p.r0, p.l0, what);
    // f_cut divides by l0, so zero would break it and a negative width would turn the cut-off
    // round, growing with distance.
    if (!(p.l0 > 0.0)) f.fail_here(what, "l0 must be positive in");
  }
  if (h.pair_pot)
    for (int k = 1; k <= n_unordered; ++k) {
      const auto [i, j] = pair_of(k);
      f.pair(model.param(k).core_ri, model.param(k).core_ro, "core_ri and core_ro of " + pair_name(i, j));
    }
  // The file gives radii for i <= j; the mirrored record takes the same ones, so that both
  // directions of a bond are cut off alike.
  for (int i = 1; i <= n; ++i)
    for (int j = i + 1; j <= n; ++j) {
      const tb_param_type& p = model.param(model.pair_index(i, j));
      tb_param_type& q = model.param(model.pair_index(j, i));
      q.r0 = p.r0;
      q.l0 = p.l0;
      if (h.pair_pot) {
        q.core_ri = p.core_ri;
        q.core_ro = p.core_ro;
      }
    }

  sets.assign(static_cast<std::size_t>(n), ao_type{});
  for (int s = 1; s <= n; ++s) {
    const std::string sp = fmt("(a,i0)", "species ", s);
    const int code = f.integer("the orbital code of " + sp);
    // Tested before ao_no_to_ao is called, so that a wrong code is reported with its line and
    // species.
    if (!valid_orbital_code(code))
      f.fail(fmt("(a,i0,a)", "orbital code ", code, " of ") + sp +
                 fmt("(a,i0,a)", " on line ", f.line(), " of ") + f.name() +
                 " is none of 1, 3, 4, 5, 6, 8, 9",
             code);
    ao_init(sets[static_cast<std::size_t>(s - 1)], ao_no_to_ao(code));

    const double mass = f.real("the mass of " + sp);
    // The element is found from the mass, not from a symbol in the file. A result of 0 means that
    // no element matched and must not reach the element table.
    const int z = atomic_num_from_mass(mass);
    if (z == 0)
      f.fail(fmt("(a,f0.4,a)", "mass ", mass, " amu of ") + sp +
                 fmt("(a,i0,a)", " on line ", f.line(), " of ") + f.name() +
                 " lies more than 0.1 amu from every element",
             f.line());
    atomic_type& atom = species(s);
    // Fills the species from the element's atomic number first; the electron line read next is
    // compared with these entries and may override them.
    atomic_type_init_num(atom, z);
    write_free(out_unit, "Element : ", atomic_table_row(z).name);

    const std::string line = f.text("the electron line of " + sp);
    std::array<double, 5> x{};
    // Three numbers give the s, p and d electrons and a fourth the Hubbard U. A fifth is counted
    // by leading_numbers but dropped here.
    const int m = std::min(leading_numbers(line, x), 4);
    if (m < 3)
      f.fail("the electron line of " + sp + fmt("(a,i0,a)", " on line ", f.line(), " of ") + f.name() +
                 " holds fewer than three numbers (s, p and d electrons)",
             f.line());
    // The s, p and d shells hold 2, 6 and 10 electrons.
    static constexpr double shell_capacity[3] = {2.0, 6.0, 10.0};
    static constexpr const char* shell_name[3] = {"s", "p", "d"};
    for (int k = 0; k < 3; ++k)
      if (!(x[static_cast<std::size_t>(k)] >= 0.0 && x[static_cast<std::size_t>(k)] <= shell_capacity[k]))
        f.fail("the electron line of " + sp + fmt("(a,i0,a)", " on line ", f.line(), " of ") + f.name() +
                   " gives " + fmt("(a)", x[static_cast<std::size_t>(k)]) + " " + shell_name[k] +
                   " electrons; the s, p and d shells hold 0 to 2, 0 to 6 and 0 to 10",
               f.line());
    atom.hubbard_u = m == 3 ? 0.0 : x[3];
    // The comparison is exact, and on any difference the file wins: a warning is written and its
    // three counts replace those of the element. tb_init_atm_energies later uses these counts.
    if (atom.elec_struct(1) != x[0] || atom.elec_struct(2) != x[1] || atom.elec_struct(3) != x[2]) {
      warning_error("Inconsistency in elec struct", "tb_model_read_param", module_name);
      for (int k = 1; k <= 3; ++k) atom.elec_struct(k) = x[static_cast<std::size_t>(k - 1)];
    }
  }
}

void preinit_param(Array<atomic_type, 1>& species, tb_model_type& model, const Header& h,
                   const std::vector<ao_type>& sets) {
  // The model keeps a pointer, not a copy, so the species array has to outlive the model and stay
  // where it is.
  model.species = &species;
  model.non_orthogonal = column(h.line, 1) == 'N';
  model.pair_pot_used = h.pair_pot;
  model.core_radii_read = h.pair_pot;
  model.classical_only = false;
  model.env_onsite = true;
  const int n = model.n_species;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      // Row orbitals come from species i and column orbitals from species j, so the record (j,i)
      // holds the two sets exchanged. Species numbers are filled in here because the readers that
      // follow take i and j from the record.
      tb_param_type& p = model.param(model.pair_index(i, j));
      p.ao_i = sets[static_cast<std::size_t>(i - 1)];
      p.ao_j = sets[static_cast<std::size_t>(j - 1)];
      p.species_i = i;
      p.species_j = j;
      p.spin = 1;
      // The cubic form is confined to same-species records; a pair of different species keeps the
      // quadratic form even when the header flag is set.
      p.overlap_form = (i == j && h.cubic_overlap) ? 1 : 0;
    }
}

void read_onsite_param(ParamFile& f, tb_model_type& model) {
  static constexpr const char* class_name[4] = {"s", "p", "t2g", "eg"};
  // Record order is also file order. A same-species record takes 17 values, lambda and four for
  // each orbital class; a mixed one takes 12. Two species therefore use 17 + 17 + 12 + 12 = 58
  // values, each read starting on a new line.
  for (int k = 1; k <= model.n_pairs; ++k) {
    tb_param_type& p = model.param(k);
    const int i = p.species_i, j = p.species_j;
    onsite_param_type* cls[4] = {&p.onsite_s, &p.onsite_p, &p.onsite_t2g, &p.onsite_eg};
    const std::string where = " of " + pair_name(i, j);
    if (i == j) {
      p.lambda = f.real("lambda" + where);
      for (int c = 0; c < 4; ++c) {
        const std::string cn = std::string(" of the ") + class_name[c] + " on-site terms" + where;
        cls[c]->a = f.real("a" + cn);
        cls[c]->b = f.real("b" + cn);
        cls[c]->c = f.real("c" + cn);
        cls[c]->d = f.real("d" + cn);
      }
    } else {
      // The decay of a density term belongs to the species of the neighbour. Record j is the
      // same-species record of j and, being numbered before the mixed ones, already holds its
      // lambda, still in file units.
      p.lambda = model.param(j).lambda;
      for (int c = 0; c < 4; ++c) {
        const std::string cn = std::string(" of the ") + class_name[c] + " on-site terms" + where;
        cls[c]->b = f.real("b" + cn);
        cls[c]->c = f.real("c" + cn);
        cls[c]->d = f.real("d" + cn);
        // The constant term belongs to the ion alone and comes from its same-species record. Mixed
        // records add just the density-dependent part.
        cls[c]->a = 0.0;
      }
    }
  }
}

// The ten integrals of a file group, in file order, and the four reversed ones.
constexpr std::array<double sk_param_type::*, 10> file_order = {
    &sk_param_type::sss, &sk_param_type::sps, &sk_param_type::pps, &sk_param_type::ppp, &sk_param_type::sds,
    &sk_param_type::pds, &sk_param_type::pdp, &sk_param_type::dds, &sk_param_type::ddp, &sk_param_type::ddd};

// Reads m values of a coefficient group into a zeroed buffer of 40.
void read_sk_param(ParamFile& f, std::array<double, 40>& buf, int m, const std::string& what) {
  // Zeroing the whole buffer keeps values of an earlier group out when only 16 are read.
  buf.fill(0.0);
  for (int v = 0; v < m; ++v) buf[static_cast<std::size_t>(v)] = f.real(what);
}

// Storage rule of a same-species group (and the first 40 values of a pair
// i < j): integral k takes a, b, c, d from values 4k..4k+3; the reversed
// entries copy the forward ones.
void remap_offsite(const std::array<double, 40>& buf, sk_param_type* set[4]) {
  // The four values of one integral stand together in the file while the record holds one set per
  // coefficient. For pps, k = 2, the values 8, 9, 10 and 11 go to the pps entries of the a, b, c
  // and d sets.
  for (int c = 0; c < 4; ++c) {
    sk_param_type& x = *set[c];
    for (int k = 0; k < 10; ++k)
      x.*file_order[static_cast<std::size_t>(k)] = buf[static_cast<std::size_t>(4 * k + c)];
    // For a same-species pair these copies are final. For i < j update_offsite overwrites all four
    // reversed entries, so it has to run after this function.
    x.pss = x.sps;
    x.dss = x.sds;
    x.dps = x.pds;
    x.dpp = x.pdp;
  }
}

// The 16 reversed values of a pair i < j: pss, dps and dpp are stored negated,
// dss unchanged.
void update_offsite(const std::array<double, 40>& buf, sk_param_type* set[4]) {
  // The sign also falls on the d set, where it is harmless because correct_units squares that set.
  // In the a, b and c sets it turns the sign of the whole integral.
  for (int c = 0; c < 4; ++c) {
    sk_param_type& x = *set[c];
    x.pss = -buf[static_cast<std::size_t>(0 + c)];
    x.dss = buf[static_cast<std::size_t>(4 + c)];
    x.dps = -buf[static_cast<std::size_t>(8 + c)];
    x.dpp = -buf[static_cast<std::size_t>(12 + c)];
  }
}

// The record (j, i) from (i, j): forward and reversed entries exchanged,
// without change of sign (done in array order).
void swap_offsite(const sk_param_type& from, sk_param_type& to) {
  // Seen from the other end of the bond, the s-p integral of (i,j) is the p-s integral of (j,i),
  // and likewise for s-d and p-d. The like-shell entries sss, pps, ppp, dds, ddp and ddd do not
  // change. The signs were settled by update_offsite, so none is applied here.
  std::array<double, n_sk_param> a{};
  sk_param_map_p2a(from, a);
  // array order: 0 sss 1 sps 2 sds 3 pss 4 pps 5 ppp 6 pds 7 pdp 8 dss 9 dps 10 dpp 11 dds 12 ddp 13 ddd
  std::swap(a[1], a[3]);
  std::swap(a[2], a[8]);
  std::swap(a[6], a[9]);
  std::swap(a[7], a[10]);
  sk_param_map_a2p(a, to);
}

void read_offsite_block(ParamFile& f, tb_model_type& model, bool overlap) {
  const std::string kind = overlap ? "overlap" : "Hamiltonian";
  std::array<double, 40> buf{};
  // For two species one pass takes 40 + 40 + 56 = 136 values: the mixed pair (1,2) has 16 reversed
  // ones after its 40, and (2,1) takes none from the file.
  for (int k = 1; k <= model.n_pairs; ++k) {
    const int i = model.param(k).species_i, j = model.param(k).species_j;
    const int p = model.pair_index(i, j);
    // The file is read in record order, so the index table and the species numbers stored in the
    // records must agree; otherwise values would land in the wrong pair.
    if (p != k) stop_program("CHECK FAILED");
    const int q = model.pair_index(j, i);
    tb_param_type& rec = model.param(p);
    sk_param_type* set[4] = {overlap ? &rec.s_a : &rec.h_a, overlap ? &rec.s_b : &rec.h_b,
                             overlap ? &rec.s_c : &rec.h_c, overlap ? &rec.s_d : &rec.h_d};
    const std::string what = "a " + kind + " coefficient of " + pair_name(i, j);
    if (i <= j) {
      read_sk_param(f, buf, 40, what);
      remap_offsite(buf, set);
      if (i < j) {
        read_sk_param(f, buf, 16, "a reversed " + kind + " coefficient of " + pair_name(i, j));
        update_offsite(buf, set);
      }
    } else {
      // The source (j,i) has the lower number and was filled earlier in this same loop. It is
      // still in file units, and init_model later converts both records separately.
      const tb_param_type& src = model.param(q);
      const sk_param_type* from[4] = {overlap ? &src.s_a : &src.h_a, overlap ? &src.s_b : &src.h_b,
                                      overlap ? &src.s_c : &src.h_c, overlap ? &src.s_d : &src.h_d};
      for (int c = 0; c < 4; ++c) swap_offsite(*from[c], *set[c]);
    }
  }
}

void read_offsite_param(ParamFile& f, tb_model_type& model) {
  // The Hamiltonian block of all pairs stands before the overlap block in the file, so the two
  // calls cannot be exchanged.
  read_offsite_block(f, model, false);
  if (model.non_orthogonal) {
    read_offsite_block(f, model, true);
  } else {
    for (int k = 1; k <= model.n_pairs; ++k) {
      tb_param_type& p = model.param(k);
      // An orthogonal model has no overlap block; its four overlap sets are zeroed so that
      // conversion, finiteness check and broadcast work on defined values.
      for (sk_param_type* x : {&p.s_a, &p.s_b, &p.s_c, &p.s_d}) sk_param_set(*x, 0.0);
    }
  }
}

bool finite_set(const sk_param_type& sk) {
  for (auto e : sk_array_order)
    if (!std::isfinite(sk.*e)) return false;
  return true;
}

bool finite_onsite(const onsite_param_type& o) {
  return std::isfinite(o.a) && std::isfinite(o.b) && std::isfinite(o.c) && std::isfinite(o.d);
}

// Every value read is finite, but the conversion from Rydberg and bohr (and
// the squaring of the d coefficients) can take one beyond the range of a
// real: such a pair is refused, naming the group of values.
void check_converted(const tb_param_type& p, const std::string& file) {
  const char* group = nullptr;
  if (!std::isfinite(p.lambda) || !std::isfinite(p.lambda2))
    group = "lambda";
  else if (!finite_onsite(p.onsite_s) || !finite_onsite(p.onsite_p) || !finite_onsite(p.onsite_t2g) ||
           !finite_onsite(p.onsite_eg))
    group = "an on-site coefficient";
  else if (!finite_set(p.h_a) || !finite_set(p.h_b) || !finite_set(p.h_c) || !finite_set(p.h_d))
    group = "a Hamiltonian coefficient";
  else if (!finite_set(p.s_a) || !finite_set(p.s_b) || !finite_set(p.s_c) || !finite_set(p.s_d))
    group = "an overlap coefficient";
  else if (!std::isfinite(p.r0) || !std::isfinite(p.l0) || !std::isfinite(p.rc) ||
           !std::isfinite(p.core_ri) || !std::isfinite(p.core_ro))
    group = "a radius";
  // The tests form one chain, so the message names the first group that fails, in the order
  // lambda, on-site, Hamiltonian, overlap, radii.
  if (group == nullptr) return;
  fatal_error(std::string(group) + " of " + pair_name(p.species_i, p.species_j) + " in " + file +
                  " is out of range: it overflows in the conversion to eV and Angstrom",
              -1, "tb_model_read_param", module_name);
}

void init_model(tb_model_type& model, const Header& h) {
  // The largest orbital count over both ends of all pairs, at least 1. uniform_size then tells
  // whether every species has that count; the first n_species records suffice for it because they
  // are the same-species ones.
  model.no_max = 1;
  for (int k = 1; k <= model.n_pairs; ++k) {
    model.no_max = std::max(model.no_max, ao_get_no_type(model.param(k).ao_i));
    model.no_max = std::max(model.no_max, ao_get_no_type(model.param(k).ao_j));
  }
  model.uniform_size = true;
  for (int s = 1; s <= model.n_species; ++s)
    if (ao_get_no_type(model.param(s).ao_i) != model.no_max) model.uniform_size = false;
  model.r_cut_max = 0.0;
  for (int k = 1; k <= model.n_pairs; ++k) {
    tb_param_type& p = model.param(k);
    // The outer radius is saved before the conversion, so that correct_units scales it together
    // with r0.
    p.rc = p.r0;
    correct_units(p, h.pair_pot);
    check_converted(p, model.file_name);
    model.r_cut_max = std::max(model.r_cut_max, p.rc);
    // Moves the midpoint of the Fermi function five widths inside the outer radius. With 16.5 and
    // l0 = 0.5 in the file the midpoint lies at 14.0, and at 16.5 the function has fallen to 1/(1
    // + exp(5)), about 0.0067. The step comes after the conversion, when both lengths are in
    // Angstrom, and must be done once.
    p.r0 = p.r0 - 5.0 * p.l0;
  }
}

void bcast_model(Array<atomic_type, 1>& species, tb_model_type& model) {
  // Each process points at its own species array; the pointer is set locally and not sent.
  model.species = &species;
  bcast_logical(model.non_orthogonal);
  bcast_logical(model.classical_only);
  bcast_logical(model.pair_pot_used);
  bcast_logical(model.uniform_size);
  bcast_logical(model.env_onsite);
  bcast_logical(model.core_radii_read);
  bcast_int(model.n_species);
  bcast_int(model.no_max);
  bcast_real(model.r_cut_max);
  // The atomic number goes first because the other processes rebuild the element entries from it.
  // The electron counts and the Hubbard U follow afterwards, since root may have replaced the
  // element's counts by those of the file and these have to win.
  for (int s = 1; s <= model.n_species; ++s) {
    int z = species(s).z;
    bcast_int(z, root);
    species(s).z = z;
  }
  if (!is_root)
    for (int s = 1; s <= model.n_species; ++s) atomic_type_init_num(species(s), species(s).z);
  barrier();
  for (int s = 1; s <= model.n_species; ++s) {
    bcast_real_vec(species(s).elec_struct, root);
    bcast_real(species(s).hubbard_u, root);
  }
  barrier();
  for (int k = 1; k <= model.n_pairs; ++k) {
    tb_model_bcast(model.param(k));
    barrier();
  }
  // Only the masks of the orbital sets travel; the receiving processes rebuild the rest of each
  // set from its mask. Until then the sets must not be used for slots or sizes.
  if (!is_root)
    for (int i = 1; i <= model.n_species; ++i)
      for (int j = 1; j <= model.n_species; ++j) {
        tb_param_type& p = model.param(model.pair_index(i, j));
        ao_init(p.ao_i, p.ao_i.mask);
        ao_init(p.ao_j, p.ao_j.mask);
      }
}

}  // namespace

// Changes the record in place, with no mark that it has been done: a second call would square and
// scale again. overlap_form must be set beforehand, because it decides the units of the overlap
// coefficients.
void correct_units(tb_param_type& p, bool pair_pot_radii) {
  // Squaring comes before the scaling by 1/a0, because the file value is the root of an inverse
  // length in bohr. A value of 1.2 gives 1.44/a0, about 2.7212 per Angstrom; in the other order
  // 1/a0 would be squared too.
  sk_param_square(p.h_d);
  sk_param_square(p.s_d);
  p.r0 *= bohr_to_angstrom;
  p.l0 *= bohr_to_angstrom;
  p.rc *= bohr_to_angstrom;
  if (pair_pot_radii) {
    p.core_ri *= bohr_to_angstrom;
    p.core_ro *= bohr_to_angstrom;
  }
  // lambda is the root of an inverse length, so it takes 1/sqrt(a0) and its square takes 1/a0. A
  // file value of 1.2 becomes about 1.6496 and lambda2 about 2.7212 per Angstrom.
  p.lambda *= inv_sqrt_a0;
  p.lambda2 = p.lambda * p.lambda;
  // The density is a sum of pure numbers, so all four on-site coefficients are energies and take
  // the same factor.
  for (onsite_param_type* o : {&p.onsite_s, &p.onsite_p, &p.onsite_t2g, &p.onsite_eg})
    scale_onsite(*o, rydberg_to_ev);
  sk_param_scale(p.h_a, rydberg_to_ev);
  sk_param_scale(p.h_b, ry_per_a0);
  sk_param_scale(p.h_c, ry_per_a0_2);
  sk_param_scale(p.h_d, inv_a0);
  // In the cubic form a, b and c multiply r, r^2 and r^3; in the quadratic one a is a plain number
  // and b and c multiply r and r^2. That shifts each power of 1/a0 by one between the branches.
  if (p.overlap_form == 1) {
    sk_param_scale(p.s_a, inv_a0);
    sk_param_scale(p.s_b, inv_a0_2);
    sk_param_scale(p.s_c, inv_a0_3);
  } else {
    sk_param_scale(p.s_b, inv_a0);
    sk_param_scale(p.s_c, inv_a0_2);
  }
  sk_param_scale(p.s_d, inv_a0);
}

void tb_model_read_param(Array<atomic_type, 1>& species, tb_model_type& model, std::string_view file_name) {
  TraceScope trace("tb_model_read_param", module_name);
  // Run on every process before root reads, since the readers and the broadcast both need the
  // records to exist.
  init_tables(species, model);
  model.species = &species;
  model.file_name = std::string(file_name);
  if (is_root) {
    const int unit = next_free_unit();
    // Cleared so that a stale value is not reported as the reason. If the failure sets no errno,
    // as when no unit is free, the message falls back on the reason for too many open files.
    errno = 0;
    if (unit < 0 || !open_unit_read(unit, file_name)) {
      const int status = errno != 0 ? errno : EMFILE;
      fatal_error("problems opening file " + std::string(file_name) + "iostat=\n" + std::string(file_name) +
                      ": " + system_reason(status),
                  status, "tb_model_read_param", module_name);
    }
    rewind_unit(unit);
    ParamFile f(unit, std::string(file_name));
    Header h;
    std::vector<ao_type> sets;
    read_header(f, species, model, h, sets);
    preinit_param(species, model, h, sets);
    read_onsite_param(f, model);
    // The order of these calls is fixed: the file is read front to back, the readers need the
    // species numbers from preinit_param, and init_model converts the values once all of them are
    // in.
    read_offsite_param(f, model);
    init_model(model, h);
    close_unit(unit);
  }
  barrier();
  if (n_proc > 1) bcast_model(species, model);
  // Each process computes the energies from its own finished copy, so e_atom is not part of the
  // broadcast. It needs the converted coefficients to give eV.
  tb_init_atm_energies(model);
}

void tb_init_atm_energies(tb_model_type& model) {
  // Sums the electron counts times the constant on-site terms. The d electrons are spread evenly
  // over five orbitals, three t2g and two eg: with nd = 5 the weights are 3 and 2.
  model.e_atom.fill(0.0);
  for (int s = 1; s <= model.n_species; ++s) {
    const tb_param_type& p = model.param(model.pair_index(s, s));
    const atomic_type& atom = (*model.species)(s);
    const double ns = atom.elec_struct(1), np = atom.elec_struct(2), nd = atom.elec_struct(3);
    model.e_atom(s) = ns * p.onsite_s.a + np * p.onsite_p.a + 3.0 * 0.2 * nd * p.onsite_t2g.a +
                      2.0 * 0.2 * nd * p.onsite_eg.a;
  }
}

void tb_model_check_pair_pot(const tb_model_type& model) {
  // preinit_param sets both flags from the same header column, so they differ only if one has been
  // changed since. Without the radii the pair potential would have no range to work with.
  if (model.pair_pot_used && !model.core_radii_read)
    fatal_error("the pair potential is switched on (pair_pot_used) but the parameter file " +
                    model.file_name + " gives no core radii (header column 6 is not 1)",
                -1, "tb_model_check_pair_pot", module_name);
}

double tb_model_max_rc(const tb_model_type& model) {
  double m = 0.0;
  // Taken afresh from the records and not from r_cut_max, using the outer radius rc and not the
  // shifted midpoint r0. Without any pairs the result is 0.
  for (int k = 1; k <= model.n_pairs; ++k) m = std::max(m, model.param(k).rc);
  return m;
}

void tb_model_check_r_cut(const tb_model_type& model, double r_cut) {
  const double rc = tb_model_max_rc(model);
  // A smaller r_cut is allowed and only warned about; a value equal to the largest radius passes
  // silently.
  if (r_cut < rc)
    warning_error(
        fmt("(a,f0.6,a,f0.6,a)", "r_cut = ", r_cut, " Angstrom is below the largest cut-off radius ", rc,
            " Angstrom of the model; pairs beyond r_cut are left out"),
        "tb_model_check_r_cut", module_name);
}

// ===========================================================================
// Parameter echo
// ===========================================================================

namespace {

void print_onsite(const onsite_param_type& o, std::string_view label, int unit) {
  write_fmt(unit, "(A,4E15.6)", "On-site " + std::string(label) + " : ", o.a, o.b, o.c, o.d);
}

void print_offsite(const std::array<std::array<double, n_sk_param>, 4>& table, const ao_type& ai,
                   const ao_type& aj, int unit) {
  // Labels and flags follow the array order of sk_param_map_p2a, which fills the table, so the
  // three lists must stay in step. Integrals whose shells the two orbital sets do not hold are
  // left out.
  static constexpr const char* label[n_sk_param] = {
      "  sss :", "  sps :", "  sds :", "  pss :", "  pps :", "  ppp :", "  pds :",
      "  pdp :", "  dss :", "  dps :", "  dpp :", "  dds :", "  ddp :", "  ddd :"};
  const bool present[n_sk_param] = {
      ao_has_s_s(ai, aj), ao_has_s_p(ai, aj), ao_has_s_d(ai, aj), ao_has_p_s(ai, aj), ao_has_p_p(ai, aj),
      ao_has_p_p(ai, aj), ao_has_p_d(ai, aj), ao_has_p_d(ai, aj), ao_has_d_s(ai, aj), ao_has_d_p(ai, aj),
      ao_has_d_p(ai, aj), ao_has_d_d(ai, aj), ao_has_d_d(ai, aj), ao_has_d_d(ai, aj)};
  for (int r = 0; r < n_sk_param; ++r)
    if (present[r])
      write_fmt(unit, "(A,5E15.6)", label[r], table[0][static_cast<std::size_t>(r)],
                table[1][static_cast<std::size_t>(r)], table[2][static_cast<std::size_t>(r)],
                table[3][static_cast<std::size_t>(r)]);
}

std::string pair_symbols(const tb_model_type& model, const tb_param_type& p) {
  auto sym = [&](int s) {
    std::string t = (*model.species)(s).symbol;
    // Padding one-letter symbols to two characters keeps the headings the same width.
    t.resize(2, ' ');
    return t;
  };
  return sym(p.species_i) + "-" + sym(p.species_j);
}

void print_sets(const sk_param_type& a, const sk_param_type& b, const sk_param_type& c,
                const sk_param_type& d, const tb_param_type& p, int unit) {
  std::array<std::array<double, n_sk_param>, 4> table{};
  sk_param_map_p2a(a, table[0]);
  sk_param_map_p2a(b, table[1]);
  sk_param_map_p2a(c, table[2]);
  sk_param_map_p2a(d, table[3]);
  print_offsite(table, p.ao_i, p.ao_j, unit);
}

}  // namespace

void tb_model_print_param(const tb_model_type& model, int unit) {
  TraceScope trace("tb_model_print_param", module_name);
  for (int k = 1; k <= model.n_pairs; ++k) {
    const tb_param_type& p = model.param(k);
    write_fmt(unit, "(A)", "On-site terms parameters for " + pair_symbols(model, p) + " interactions");
    // The values are those in use after init_model: lengths in Angstrom, r0 already moved inwards
    // by 5 l0, and lambda per root Angstrom. They do not repeat the numbers of the file.
    write_fmt(unit, "(A,F8.4)", "r0      = ", p.r0);
    write_fmt(unit, "(A,F8.4)", "l0      = ", p.l0);
    write_fmt(unit, "(A,F8.4)", "core_ri = ", p.core_ri);
    write_fmt(unit, "(A,F8.4)", "core_ro = ", p.core_ro);
    write_fmt(unit, "(A,F8.4)", "lambda  = ", p.lambda);
    if (ao_has_s(p.ao_i)) print_onsite(p.onsite_s, "s     ", unit);
    if (ao_has_p(p.ao_i)) print_onsite(p.onsite_p, "p     ", unit);
    if (ao_has_d(p.ao_i)) {
      print_onsite(p.onsite_t2g, "d_t3g ", unit);
      print_onsite(p.onsite_eg, "d_eg  ", unit);
    }
    write_line(unit, "");
  }
  for (int s = 1; s <= model.n_species; ++s) {
    std::string sym = (*model.species)(s).symbol;
    sym.resize(2, ' ');
    write_fmt(unit, "(A,E15.6,A)", "Atomic energy of " + sym + " : ", model.e_atom(s), " eV");
  }
  write_line(unit, "");
  for (int k = 1; k <= model.n_pairs; ++k) {
    const tb_param_type& p = model.param(k);
    write_fmt(unit, "(A)", "Hamiltonian off-site parameters " + pair_symbols(model, p) + " interactions");
    print_sets(p.h_a, p.h_b, p.h_c, p.h_d, p, unit);
    write_line(unit, "");
  }
  if (model.non_orthogonal) {
    write_line(unit, "");
    const int n = model.n_species;
    // Stops at the pairs i <= j, whereas the Hamiltonian loop above runs over all. The remaining
    // overlap records hold the same integrals with forward and reversed entries exchanged.
    for (int k = 1; k <= n * (n + 1) / 2; ++k) {
      const tb_param_type& p = model.param(k);
      write_fmt(unit, "(A)", "Overlap off-site parameters " + pair_symbols(model, p) + " interactions");
      print_sets(p.s_a, p.s_b, p.s_c, p.s_d, p, unit);
      write_line(unit, "");
    }
  }
  write_line(unit, "");
}

// ===========================================================================
// Environment-dependent on-site energies
// ===========================================================================

namespace {

// One density term of record p at distance d: exp(-lambda2 d) f_cut(d).
inline double density_term(const tb_param_type& p, double d) {
  return std::exp(-p.lambda2 * d) * f_cut(d, p.r0, p.l0);
}

// Minus the radial derivative of a density term.
inline double density_weight(const tb_param_type& p, double d) {
  // The product rule gives exp(-lambda2 d) f_cut times -(lambda2 + df_cut), because the derivative
  // of f_cut is -f_cut df_cut. Leaving out the minus keeps the weight positive, and the callers
  // put in the sign.
  return std::exp(-p.lambda2 * d) * f_cut(d, p.r0, p.l0) * (p.lambda2 + df_cut(d, p.r0, p.l0));
}

// A density term and, in w, minus its radial derivative, from one exponential.
inline double density_term_weight(const tb_param_type& p, double d, double& w) {
  const double term = density_term(p, d);
  w = term * (p.lambda2 + df_cut(d, p.r0, p.l0));
  return term;
}

inline const tb_param_type& pair(const tb_model_type& model, int si, int sj) {
  return model.param(model.pair_index(si, sj));
}

// Slots of the four orbital classes: s, p (3), t2g (3), eg (2); begin and count
// in the nine-orbital order.
struct ClassSlots {
  int first;
  int count;
};
// Slots count from 1 and together cover all nine orbitals. These are positions in the full order;
// ao.slot() turns them into positions within the orbital set of an ion, so has_class has to be
// asked first.
constexpr ClassSlots class_slots[4] = {{1, 1}, {2, 3}, {5, 3}, {8, 2}};

inline bool has_class(const ao_type& ao, int c) {
  return c == 0 ? ao_has_s(ao) : c == 1 ? ao_has_p(ao) : ao_has_d(ao);
}

}  // namespace

namespace {

/// The images of a pass, in the density record's work storage. The terms are
/// visited in the order of the translations and, within one, the own image
/// first and then the neighbours in list order, as a loop over every
/// translation and every neighbour would; each keeps its own distance test.
density_images_type& density_images(onsite_density_type& density, const nn_list_type& ic_list, double rc2,
                                    const image_grid_type* known) {
  density_images_type& d = density.images;
  d.grid = image_grid_of(ic_list, known);
  // Grown but not shrunk, with at least one element. Entries beyond ic_list.n may be left from an
  // earlier, longer list and must not be read.
  if (!d.own.allocated() || d.own.extent(1) < std::max(1, ic_list.n))
    d.own = IntArray1(std::max(1, ic_list.n));
  for (int t = 1; t <= ic_list.n; ++t) {
    const double tx = ic_list.r_ij(1, t), ty = ic_list.r_ij(2, t), tz = ic_list.r_ij(3, t);
    const double t2 = tx * tx + ty * ty + tz * tz;
    // The lower bound is exclusive, so the zero translation does not make the ion its own
    // neighbour; the upper bound is inclusive, like the test for neighbours.
    d.own(t) = own_image_min2 < t2 && t2 <= rc2 ? 1 : 0;
  }
  return d;
}

/// rho sized for ns species and n_ions ions (allocated once, resized when the
/// system changes).
void size_density(onsite_density_type& density, int ns, int n_ions) {
  // Existing storage of the right size keeps its old values, so the density passes zero it ion by
  // ion before adding.
  RealArray3& rho = density.rho;
  if (rho.allocated() && (rho.extent(1) != ns || rho.extent(2) != n_ions))
    cd_real_3d(rho, "rho", "init_on_site", module_name);
  if (!rho.allocated()) ca_real_3d(rho, 1, ns, 1, n_ions, 1, 1, "rho", "init_on_site", module_name);
}

}  // namespace

void init_on_site(const tb_model_type& model, const ions_type& ions, const nn_list_type& ic_list,
                  double r_cut, onsite_density_type& density, const image_grid_type* known) {
  TraceScope trace("init_on_site", module_name);
  const int ns = model.n_species;
  const int n_ions = ions.total_n_ions;
  size_density(density, ns, n_ions);
  RealArray3& rho = density.rho;
  const double rc2 = r_cut * r_cut;
  density_images_type& images = density_images(density, ic_list, rc2, known);
  // A reference on purpose: image_pairs refills the same storage for each ion, and the loops below
  // see the new content.
  const image_pairs_type& pairs = images.pairs;
  for (int i = 1; i <= n_ions; ++i) {
    const int ti = ions.type(i);
    for (int s = 1; s <= ns; ++s) rho(s, i, 1) = 0.0;
    const nn_list_type& nl = ions.nn_list(i);
    const tb_param_type& own = pair(model, ti, ti);
    // Selects the candidates of ion i, grouped by translation: those of translation t stand at
    // first(t) up to, but not including, first(t + 1).
    image_pairs(images.grid, nl, r_cut, images.pairs);
    for (int t = 1; t <= ic_list.n; ++t) {
      const double tx = ic_list.r_ij(1, t), ty = ic_list.r_ij(2, t), tz = ic_list.r_ij(3, t);
      if (images.own(t) != 0) rho(ti, i, 1) += density_term(own, std::sqrt(tx * tx + ty * ty + tz * tz));
      for (int p = pairs.first(t); p < pairs.first(t + 1); ++p) {
        const int jn = pairs.entry(p);
        const int tj = ions.type(nl.index(jn));
        const double rx = tx + nl.r_ij(1, jn), ry = ty + nl.r_ij(2, jn), rz = tz + nl.r_ij(3, jn);
        const double r2 = rx * rx + ry * ry + rz * rz;
        // The density at ion i is kept apart by the species of the neighbour, and the term uses
        // the record with ion i first. The test is on the squared distance, which saves the root
        // for pairs beyond the cut-off.
        if (r2 <= rc2) rho(tj, i, 1) += density_term(pair(model, ti, tj), std::sqrt(r2));
      }
    }
  }
}

// Adds to h_diag and does not set it: the diagonal starts from what the caller put there, and a
// full on-site energy is the sum over the records (species of i, s) for all species s. The density
// must come from init_on_site or init_on_site_grad for the same positions.
void calc_h_ii_sk_param(const tb_param_type& p, const onsite_density_type& density, double* h_diag, int i) {
  const double r = density.rho(p.species_j, i, p.spin);
  // The energy is a + b r^(2/3) + c r^(4/3) + d r^2 in the density r. For r = 8 the factors are x
  // = 4, x2 = 16 and r2 = 64. A zero density adds just the constant a.
  const double x = std::pow(r, 2.0 / 3.0);
  const double x2 = x * x;
  const double r2 = r * r;
  const bool own = p.species_i == p.species_j;
  const onsite_param_type* cls[4] = {&p.onsite_s, &p.onsite_p, &p.onsite_t2g, &p.onsite_eg};
  for (int c = 0; c < 4; ++c) {
    if (!has_class(p.ao_i, c)) continue;
    const onsite_param_type& o = *cls[c];
    // The constant is added by the same-species record alone, so it enters once however many
    // species there are.
    const double e = (own ? o.a : 0.0) + o.b * x + o.c * x2 + o.d * r2;
    for (int m = class_slots[c].first; m < class_slots[c].first + class_slots[c].count; ++m)
      h_diag[p.ao_i.slot(m) - 1] += e;
  }
}

void calc_on_site_density(const tb_param_type& /*param*/, const RealArray1& /*dist*/, int /*n*/,
                          double& /*rho_out*/) {}

void init_on_site_grad(const tb_model_type& model, const ions_type& ions, const nn_list_type& ic_list,
                       double r_cut, onsite_density_type& density, const image_grid_type* known) {
  TraceScope trace("init_on_site_grad", module_name);
  const int ns = model.n_species;
  const int n_ions = ions.total_n_ions;
  // The second index of drho has two parts: slots 1 to ns hold the derivatives of the ion's own
  // density by species, and ns + jn that of the density at neighbour jn. With two species,
  // neighbour 3 uses slot 5.
  const int slots = ions.ub_n_nn + ns + 1;
  density.n_species = ns;
  size_density(density, ns, n_ions);
  RealArray3& rho = density.rho;
  Array<double, 4>& drho = density.drho;
  Array<double, 4>& sig_rho = density.sig_rho;
  // A changed number of ions or species gives new arrays without notice; a longer neighbour list
  // alone grows them with a warning. Arrays that are larger than needed are kept.
  if (!drho.allocated() || drho.extent(3) != n_ions || sig_rho.extent(2) != ns) {
    drho.allocate({1, 1, 1, 1}, {3, slots, n_ions, 1});
    sig_rho.allocate({1, 1, 1, 1}, {6, ns, n_ions, 1});
  } else if (drho.extent(2) < slots) {
    drho.deallocate();
    sig_rho.deallocate();
    drho.allocate({1, 1, 1, 1}, {3, slots, n_ions, 1});
    sig_rho.allocate({1, 1, 1, 1}, {6, ns, n_ions, 1});
    warning_error("drho and sig_rho have been reallocated", "init_on_site_grad", module_name);
  }
  // The whole arrays are cleared, because everything below adds to them and slots of an earlier,
  // longer neighbour list may remain.
  drho.fill(0.0);
  sig_rho.fill(0.0);

  const double rc2 = r_cut * r_cut;
  // strain components xx yy zz xy yz xz as index pairs
  static constexpr int ca[6] = {0, 1, 2, 0, 1, 0};
  static constexpr int cb[6] = {0, 1, 2, 1, 2, 2};
  // Adds w u_a r_b for the six components. Stretching r by a strain changes d by u_a r_b per unit,
  // and w is minus the derivative of the term, so sig_rho gathers minus the strain derivative of
  // the density.
  auto add_strain = [&](int s, int i, double w, const double u[3], const double r[3]) {
    for (int m = 0; m < 6; ++m) sig_rho(m + 1, s, i, 1) += w * u[ca[m]] * r[cb[m]];
  };
  density_images_type& images = density_images(density, ic_list, rc2, known);
  const image_pairs_type& pairs = images.pairs;
  for (int i = 1; i <= n_ions; ++i) {
    const int ti = ions.type(i);
    for (int s = 1; s <= ns; ++s) rho(s, i, 1) = 0.0;
    const nn_list_type& nl = ions.nn_list(i);
    const tb_param_type& own = pair(model, ti, ti);
    image_pairs(images.grid, nl, r_cut, images.pairs);
    for (int t = 1; t <= ic_list.n; ++t) {
      const double tv[3] = {ic_list.r_ij(1, t), ic_list.r_ij(2, t), ic_list.r_ij(3, t)};
      // An ion's own image moves with it, so the distance does not change when the ion moves and
      // drho gets nothing. A strain does change it, so the density and sig_rho do get a term.
      if (images.own(t) != 0) {
        const double t2 = tv[0] * tv[0] + tv[1] * tv[1] + tv[2] * tv[2];
        const double d = std::sqrt(t2);
        const double u[3] = {tv[0] / d, tv[1] / d, tv[2] / d};
        double w;
        rho(ti, i, 1) += density_term_weight(own, d, w);
        add_strain(ti, i, w, u, tv);
      }
      for (int p = pairs.first(t); p < pairs.first(t + 1); ++p) {
        const int jn = pairs.entry(p);
        const int tj = ions.type(nl.index(jn));
        const double r[3] = {tv[0] + nl.r_ij(1, jn), tv[1] + nl.r_ij(2, jn), tv[2] + nl.r_ij(3, jn)};
        const double r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
        if (r2 <= rc2) {
          // The unit vector divides by d, so two ions at the same place would put NaN into the
          // sums.
          assert(r2 > 0.0 && "neighbour at the position of the ion");
          const double d = std::sqrt(r2);
          const double u[3] = {r[0] / d, r[1] / d, r[2] / d};
          double w;
          rho(tj, i, 1) += density_term_weight(pair(model, ti, tj), d, w);
          // With r pointing from the ion to its neighbour, moving the ion along u shortens d,
          // which raises the density by w u. This is why the sign is plus here.
          for (int k = 0; k < 3; ++k) drho(k + 1, tj, i, 1) += w * u[k];
          add_strain(tj, i, w, u, r);
        }
      }
    }
    // The derivative of each neighbour's density with respect to this ion: the images
    // T - r_ij of the neighbour seen from the ion, each sum in the order of the translations.
    for (int jn = 1; jn <= nl.n; ++jn) {
      const int tj = ions.type(nl.index(jn));
      const double minus_r[3] = {-nl.r_ij(1, jn), -nl.r_ij(2, jn), -nl.r_ij(3, jn)};
      // For ion i as an image seen from the neighbour the vector is q = T - r_ij, and moving ion i
      // along q lengthens d. Hence the minus sign below.
      for (int t : images_near(images.grid, minus_r, r_cut)) {
        const double q[3] = {ic_list.r_ij(1, t) - nl.r_ij(1, jn), ic_list.r_ij(2, t) - nl.r_ij(2, jn),
                             ic_list.r_ij(3, t) - nl.r_ij(3, jn)};
        const double q2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2];
        if (q2 <= rc2) {
          assert(q2 > 0.0 && "neighbour at the position of the ion");
          const double d = std::sqrt(q2);
          // The record has the neighbour's species first, because it is the neighbour's density
          // that changes. Only the derivative is added; that density itself is summed when the
          // outer loop reaches the neighbour's own ion.
          const double w = density_weight(pair(model, tj, ti), d);
          for (int k = 0; k < 3; ++k) drho(k + 1, ns + jn, i, 1) -= w * q[k] / d;
        }
      }
    }
  }
}

// The argument n chooses the case. Below 1 it selects strain components: -1 reads 1 to 3 (xx, yy,
// zz) and -4 reads 4 to 6 (xy, yz, xz). Otherwise i == j gives the ion's own energy under its own
// motion, and any other pair gives the energy of ion j when ion i moves, with n the place of j in
// the neighbour list of i.
void calc_dh_ii_sk_param(const tb_param_type& p, const onsite_density_type& density, double* dh, int ld,
                         int i, int j, int n) {
  const RealArray3& rho = density.rho;
  const Array<double, 4>& drho = density.drho;
  const Array<double, 4>& sig_rho = density.sig_rho;
  const int s2 = p.species_j;
  const int spin = p.spin;
  double r = 0.0;
  double v[3];
  if (n < 1) {
    r = rho(s2, i, spin);
    for (int k = 0; k < 3; ++k) v[k] = sig_rho(-n + k, s2, i, spin);
  } else if (i == j) {
    r = rho(s2, i, spin);
    for (int k = 0; k < 3; ++k) v[k] = drho(k + 1, s2, i, spin);
  } else {
    // The energy belongs to ion j, so its density enters, while the derivative is stored under the
    // ion that moves, i.
    r = rho(s2, j, spin);
    for (int k = 0; k < 3; ++k) v[k] = drho(k + 1, density.n_species + n, i, spin);
  }
  // The derivative holds r^(-1/3), which has no finite value at zero density. With no neighbour of
  // this species within range there is nothing to add.
  if (r <= 0.0) return;
  const double x = std::pow(r, 1.0 / 3.0);
  const onsite_param_type* cls[4] = {&p.onsite_s, &p.onsite_p, &p.onsite_t2g, &p.onsite_eg};
  for (int c = 0; c < 4; ++c) {
    if (!has_class(p.ao_i, c)) continue;
    const onsite_param_type& o = *cls[c];
    // Derivative of b r^(2/3) + c r^(4/3) + d r^2, written with x = r^(1/3), unlike the x of
    // calc_h_ii_sk_param. For r = 8, x = 2 and the result is (b + 8 c + 48 d)/3.
    const double de = (2.0 * o.b / x + 4.0 * o.c * x + 6.0 * o.d * r) / 3.0;
    for (int m = class_slots[c].first; m < class_slots[c].first + class_slots[c].count; ++m) {
      const int slot = p.ao_i.slot(m);
      // Columns 0 to 2 are the three components and ld is the leading dimension. The values are
      // added, so the caller clears dh and sums over the species records.
      for (int k = 0; k < 3; ++k) dh[(slot - 1) + k * ld] += de * v[k];
    }
  }
}

void calc_on_site_density_grad(const tb_param_type& p, const RealArray1& dist, const RealArray2& r, int n,
                               double& rho_out, std::array<double, 3>& grad) {
  // Sums n given neighbours of one record directly, with the same weight as density_weight; the
  // factor r/d turns it into a vector along the bond. Distances must be above zero, and n = 0
  // returns zeros.
  rho_out = 0.0;
  grad.fill(0.0);
  for (int k = 1; k <= n; ++k) {
    const double d = dist(k);
    const double phi = density_term(p, d);
    rho_out += phi;
    for (int c = 0; c < 3; ++c)
      grad[static_cast<std::size_t>(c)] += r(c + 1, k) * (df_cut(d, p.r0, p.l0) + p.lambda2) * phi / d;
  }
}

void calc_off_site_density_grad(const tb_param_type& p, double d, const double r[3],
                                std::array<double, 3>& grad) {
  // One bond only, and grad is overwritten, not added to. d must be the length of r and above
  // zero.
  for (int k = 0; k < 3; ++k)
    grad[static_cast<std::size_t>(k)] =
        r[k] * f_cut(d, p.r0, p.l0) * (p.lambda2 + df_cut(d, p.r0, p.l0)) * std::exp(-p.lambda2 * d) / d;
}

// ===========================================================================
// Broadcast
// ===========================================================================

void pack_integer(int item, IntArray1& buffer, int& pos) { buffer(pos++) = item; }
// Positions count from 1 and move on with each item. Unpacking has to follow the packing order
// exactly, since the buffer carries no labels.
void unpack_integer(int& item, const IntArray1& buffer, int& pos) { item = buffer(pos++); }
void pack_real(double item, RealArray1& buffer, int& pos) { buffer(pos++) = item; }
void unpack_real(double& item, const RealArray1& buffer, int& pos) { item = buffer(pos++); }

void pack_onsite(const onsite_param_type& o, RealArray1& buffer, int& pos) {
  TraceScope trace("bcast_onsite", module_name);
  for (double v : {o.a, o.b, o.c, o.d}) pack_real(v, buffer, pos);
}

void unpack_onsite(onsite_param_type& o, const RealArray1& buffer, int& pos) {
  TraceScope trace("bcast_onsite", module_name);
  for (double* v : {&o.a, &o.b, &o.c, &o.d}) unpack_real(*v, buffer, pos);
}

void pack_sk_param(const sk_param_type& sk, RealArray1& buffer, int& pos) {
  TraceScope trace("bcast_sk_param", module_name);
  std::array<double, n_sk_param> a{};
  sk_param_map_p2a(sk, a);
  for (double v : a) pack_real(v, buffer, pos);
}

void unpack_sk_param(sk_param_type& sk, const RealArray1& buffer, int& pos) {
  TraceScope trace("bcast_sk_param", module_name);
  std::array<double, n_sk_param> a{};
  for (double& v : a) unpack_real(v, buffer, pos);
  sk_param_map_a2p(a, sk);
}

void pack_offsite(const sk_param_type& a, const sk_param_type& b, const sk_param_type& c,
                  const sk_param_type& d, RealArray1& buffer, int& pos) {
  TraceScope trace("bcast_offsite", module_name);
  for (const sk_param_type* x : {&a, &b, &c, &d}) pack_sk_param(*x, buffer, pos);
}

void unpack_offsite(sk_param_type& a, sk_param_type& b, sk_param_type& c, sk_param_type& d,
                    const RealArray1& buffer, int& pos) {
  TraceScope trace("bcast_offsite", module_name);
  for (sk_param_type* x : {&a, &b, &c, &d}) unpack_sk_param(*x, buffer, pos);
}

int pack_param_reals(const tb_param_type& p, RealArray1& buffer) {
  // Packs 4 x 4 on-site values, 2 x 4 x 14 integral coefficients and 7 scalars, 135 in all. pos
  // ends one past the last item, so pos - 1 is the count.
  int pos = 1;
  for (const onsite_param_type* o : {&p.onsite_s, &p.onsite_p, &p.onsite_t2g, &p.onsite_eg})
    pack_onsite(*o, buffer, pos);
  pack_offsite(p.h_a, p.h_b, p.h_c, p.h_d, buffer, pos);
  pack_offsite(p.s_a, p.s_b, p.s_c, p.s_d, buffer, pos);
  for (double v : {p.lambda, p.lambda2, p.l0, p.r0, p.rc, p.core_ri, p.core_ro}) pack_real(v, buffer, pos);
  return pos - 1;
}

void unpack_param_reals(tb_param_type& p, const RealArray1& buffer) {
  // Mirrors pack_param_reals group by group. A field added to one must be added at the same place
  // in the other, and the buffer in tb_model_bcast must be large enough for it.
  int pos = 1;
  for (onsite_param_type* o : {&p.onsite_s, &p.onsite_p, &p.onsite_t2g, &p.onsite_eg})
    unpack_onsite(*o, buffer, pos);
  unpack_offsite(p.h_a, p.h_b, p.h_c, p.h_d, buffer, pos);
  unpack_offsite(p.s_a, p.s_b, p.s_c, p.s_d, buffer, pos);
  for (double* v : {&p.lambda, &p.lambda2, &p.l0, &p.r0, &p.rc, &p.core_ri, &p.core_ro})
    unpack_real(*v, buffer, pos);
}

void tb_model_bcast(tb_param_type& p) {
  TraceScope trace("tb_model_bcast", module_name);
  // One slot for each of the six integers packed below; a further field needs a larger buffer. The
  // 136 reals leave one slot spare beyond the 135 that are packed.
  IntArray1 ibuf(6);
  RealArray1 rbuf(136);
  int pos = 1;
  for (int v : {p.ao_i.mask, p.ao_j.mask, p.species_i, p.species_j, p.spin, p.overlap_form})
    pack_integer(v, ibuf, pos);
  bcast_int_vec(ibuf, root);
  barrier();
  if (!is_root) {
    pos = 1;
    for (int* v : {&p.ao_i.mask, &p.ao_j.mask, &p.species_i, &p.species_j, &p.spin, &p.overlap_form})
      unpack_integer(*v, ibuf, pos);
  }
  barrier();
  // The receiving processes pack their own, still unset record too, simply to get the same length
  // for the broadcast. Its content is then overwritten by root's values before unpacking.
  const int n_reals = pack_param_reals(p, rbuf);
  bcast(std::span<double>(rbuf.data(), static_cast<std::size_t>(n_reals)), root);
  barrier();
  if (!is_root) unpack_param_reals(p, rbuf);
  barrier();
}

}  // namespace korv
