// The ionic system: species, positions, velocities and forces with time levels, flags, neighbour
// lists, energies of the ions, and the positions file "POSKORV" with its restart block.
#include "structure/ions_module.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "core/allocate_module.hpp"
#include "core/dlexlib.hpp"
#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/io_module.hpp"
#include "core/mpi_module.hpp"
#include "core/random_module.hpp"
#include "core/settings_module.hpp"
#include "structure/setlat.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "ions_module";

/// 2 / k_B, K/eV: turns a kinetic energy into a temperature.
constexpr double two_over_kb = 23209.0;

/// At most this many species in a positions file.
constexpr int max_species = 10;

/// Ions are numbered with 32-bit integers.
constexpr std::int64_t max_ions = std::numeric_limits<int>::max();

// Special characters of the positions file.
const KeywordChars poskorv_chars{'=', '!', ';'};

// Looks a keyword of the positions file up; a status other than found or
// absent is fatal.
KeywordResult find_keyword(std::string_view file, int unit, std::string_view keyword, char type,
                           KeywordValues& vals, int max_items, std::string_view proc) {
  const KeywordResult res = get_keyword(false, file, unit, keyword, poskorv_chars, type, vals, max_items);
  check_input_error(keyword, res, file, proc, module_name);
  return res;
}

// The replication counts of "unit_cell_grid" (1 1 1 when absent); true when
// the keyword is there.
bool read_unit_cell_grid(std::string_view file, int unit, std::string_view proc, std::array<int, 3>& grid) {
  KeywordValues vals;
  vals.ivals = {1, 1, 1};
  const bool found = find_keyword(file, unit, "unit_cell_grid", 'I', vals, 3, proc).status == keyword_found;
  grid = {1, 1, 1};
  if (found)
    for (int d = 0; d < 3; ++d) grid[d] = vals.ivals[d];
  return found;
}

// The three levels of a (3, N, nt) history that hold level t.
void copy_level(RealArray3& h, int to, int from) {
  const std::int64_t len = 3 * h.extent(2);
  if (len == 0) return;
  std::copy(h.ptr(1, 1, from), h.ptr(1, 1, from) + len, h.ptr(1, 1, to));
}

// The first len values of levels 1..levels of one history into another.
void copy_levels(RealArray3& to, const RealArray3& from, int levels, std::int64_t len) {
  if (len <= 0) return;
  for (int t = 1; t <= levels; ++t) std::copy(from.ptr(1, 1, t), from.ptr(1, 1, t) + len, to.ptr(1, 1, t));
}

// Fresh history (3, n, nt) holding levels 1..min(old, nt) of `old`.
void resize_history(RealArray3& h, int n, int nt, std::string_view new_name, std::string_view old_name) {
  RealArray3 fresh;
  ca_real_3d(fresh, 1, 3, 1, n, 1, nt, new_name, "ions_change_nt", module_name);
  const int keep = std::min<int>(nt, h.allocated() ? static_cast<int>(h.extent(3)) : 0);
  copy_levels(fresh, h, keep, 3 * static_cast<std::int64_t>(n));
  std::swap(h, fresh);
  if (fresh.allocated()) cd_real_3d(fresh, old_name, "ions_change_nt", module_name);
}

// Frees a guarded array of the record when it is allocated.
template <class T, int R>
void free_if_allocated(Array<T, R>& a, std::string_view name) {
  if (a.allocated()) cd_array(a, name, "ions_deallocate", module_name);
}

// c = a x b
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// inv = adj(m) / det(m) for a non-singular 3 x 3 matrix.
void inverse_3by3(Mat3View inv, ConstMat3View m) {
  const Vec3 c1 = m.column(1), c2 = m.column(2), c3 = m.column(3);
  const Vec3 r1 = cross(c2, c3), r2 = cross(c3, c1), r3 = cross(c1, c2);
  const double det = dot(c1, r1);
  // Row i of the inverse is (c_j x c_k) / det for the cyclic triple (i, j, k).
  for (int j = 1; j <= 3; ++j) {
    inv(1, j) = r1[j - 1] / det;
    inv(2, j) = r2[j - 1] / det;
    inv(3, j) = r3[j - 1] / det;
  }
}

// sum over ions of m |v|^2 at level t, every component.
double twice_kinetic(const ions_type& ions, int t) {
  double e = 0.0;
  for (int i = 1; i <= ions.total_n_ions; ++i) {
    const double v1 = ions.v_of_t(1, i, t), v2 = ions.v_of_t(2, i, t), v3 = ions.v_of_t(3, i, t);
    e += ions.mass(ions.type(i)) * (v1 * v1 + v2 * v2 + v3 * v3);
  }
  return e;
}

// The suffix of time level t of the restart block: "_" and the digit t-1.
std::string level_suffix(int t) { return "_" + std::string(1, static_cast<char>('0' + t - 1)); }

// The item of a coordinate line that stopped its read: the species number
// when it leads the line and is no integer, else the first item that is no
// number (a repeat "r*v" checked by its value).
std::string bad_coordinate_item(const std::string& line, bool species_first) {
  std::string text = line;
  for (char& c : text)
    if (c == ',' || c == '\t') c = ' ';
  for (int w = 1; w <= nwords(text); ++w) {
    std::string item = subwrd(text, w, 1);
    strip(item, 'A');
    int k = 0;
    if (w == 1 && species_first) {
      if (!parse_free_int(item, k)) return "species number \"" + item + "\" is not an integer";
      continue;
    }
    const std::size_t star = item.find('*');
    const std::string value = star == std::string::npos ? item : item.substr(star + 1);
    double v = 0.0;
    if (!value.empty() && !parse_free_real(value, v)) return "\"" + item + "\" is not a number";
  }
  std::string shown = line;
  strip(shown, 'B');
  return "the line \"" + shown.substr(0, 80) + "\" holds no coordinates";
}

// Reads one line of a positions block and drops its "!" comment, so that
// only the data count as items.
bool read_data_line(int unit, std::string& line) {
  if (!read_line(unit, line)) return false;
  const std::size_t comment = line.find(poskorv_chars.comment);
  if (comment != std::string::npos) line.erase(comment);
  return true;
}

// Opens a positions file on the first free unit; failure is fatal.
int open_positions_file(std::string_view file, std::string_view procedure) {
  const int unit = next_free_unit();
  errno = 0;
  if (unit < 0 || !open_unit_read(unit, file)) {
    const int status = errno != 0 ? errno : 1;
    fatal_error("Problems opening file " + std::string(file) + " iostat=", status, procedure, module_name);
  }
  return unit;
}

// Reads one logical, three logicals or one real per basis ion from the lines
// after a block keyword; absent blocks leave the defaults.
template <class Read>
void read_flag_block(std::string_view keyword, std::string_view message, int n, std::string_view file,
                     int unit, Read read_one) {
  KeywordValues vals;
  if (find_keyword(file, unit, keyword, 'K', vals, 0, "ions_read_file").status != keyword_found) return;
  FreeReader reader = unit_reader(unit);
  for (int i = 1; i <= n; ++i) {
    const ReadStatus st = read_one(reader, i);
    if (st != ReadStatus::ok) fatal_error(message, static_cast<int>(st), "ions_read_file", module_name);
  }
}

// What the positions file says about replication.
struct GridInfo {
  bool found = false;
  std::array<int, 3> grid{1, 1, 1};
  int n_basis = 0;
};

GridInfo ions_read_file(cell_type& cell, ions_type& ions, std::string_view file) {
  TraceScope trace("ions_read_file", module_name);
  constexpr std::string_view proc = "ions_read_file";
  const int unit = open_positions_file(file, proc);
  GridInfo info;

  KeywordValues vals;
  const KeywordResult res = find_keyword(file, unit, "number_of_ions", 'I', vals, max_species, proc);
  if (res.status == keyword_absent)
    fatal_error("Could not find key word number_of_ions in file " + std::string(file), -1, proc, module_name);
  if (res.n_items > max_species)
    fatal_error(
        "number_of_ions in file " + std::string(file) + " gives more than 10 species; number of counts:",
        res.n_items, proc, module_name);
  const int ns = res.n_items;
  std::vector<int> counts(vals.ivals.begin(), vals.ivals.begin() + ns);
  for (const int c : counts)
    if (c < 0)
      fatal_error("number_of_ions in file " + std::string(file) + " holds a negative count:", c, proc,
                  module_name);
  // Counts are summed and replicated in 64 bits; what the ion numbers (32 bits)
  // cannot hold is refused before anything is allocated.
  std::int64_t n_basis = 0;
  for (const int c : counts) n_basis += c;
  if (n_basis < 1)
    fatal_error("number_of_ions in file " + std::string(file) + " gives no ion", n_basis, proc, module_name);
  if (n_basis > max_ions)
    fatal_error(fmt("(a,i0,a,i0)", "number_of_ions in file " + std::string(file) + " gives ", n_basis,
                    " ions, more than the program can hold: at most ", max_ions),
                n_basis, proc, module_name);
  // Every basis ion takes at least one line of the positions block, so a file
  // with fewer lines cannot hold the ions it declares.
  const int n_lines = file_count_lines(unit);
  if (n_basis > n_lines)
    fatal_error(fmt("(a,i0,a,i0,a)", "number_of_ions in file " + std::string(file) + " declares ", n_basis,
                    " ions, but the file has only ", n_lines, " lines (one line per ion is needed)"),
                n_basis, proc, module_name);
  info.n_basis = static_cast<int>(n_basis);

  info.found = read_unit_cell_grid(file, unit, proc, info.grid);
  for (int d = 0; d < 3; ++d)
    if (info.grid[d] < 1)
      fatal_error("unit_cell_grid in file " + std::string(file) + " holds a replication count below 1:",
                  info.grid[d], proc, module_name);
  const std::int64_t n_grid = std::int64_t{info.grid[0]} * info.grid[1] * info.grid[2];
  if (n_grid > max_ions / n_basis)
    fatal_error(fmt("(a,3(1x,i0),a,i0,a,i0,a,i0)", "unit_cell_grid =", info.grid[0], info.grid[1],
                    info.grid[2], " in file " + std::string(file) + " replicates ", n_basis, " basis ions ",
                    n_grid, " times, more ions than the program can hold: at most ", max_ions),
                n_grid, proc, module_name);

  ions_allocate_physical(ions, static_cast<int>(n_basis * n_grid), ns);
  for (int s = 1; s <= ns; ++s) ions.n_ions(s) = static_cast<int>(counts[s - 1] * n_grid);
  // Default species: consecutive runs in the order of the counts.
  int j = 0;
  for (int s = 1; s <= ns; ++s)
    for (int c = 0; c < counts[s - 1]; ++c) ions.type(++j) = s;

  cell_allocate(cell);
  read_cell(cell.a, cell.b, *cell.vol, "", file, unit);

  int status = 0;
  ions_read_coord(cell.a, ions.r(), ions.type, info.n_basis, ns, "positions", file, unit, status);
  if (status == keyword_absent) fatal_error("could not find keyword positions !!", -1, proc, module_name);
  ions_read_coord(cell.a, ions.v(), ions.type, info.n_basis, ns, "velocities", file, unit, status);
  ions.velocities_read = status == keyword_found;

  read_flag_block(
      "freeze", "An error occured while reading freezing flags", info.n_basis, file, unit,
      [&](FreeReader& rd, int i) { return rd(ions.frozen(1, i), ions.frozen(2, i), ions.frozen(3, i)); });
  read_flag_block("boost", "An error occured while reading boost flags", info.n_basis, file, unit,
                  [&](FreeReader& rd, int i) { return rd(ions.boost(i)); });
  read_flag_block("qion", "An error occured while reading qion", info.n_basis, file, unit,
                  [&](FreeReader& rd, int i) { return rd(ions.qion(i)); });

  close_unit(unit);
  return info;
}

// One restart read: nt levels of cell and positions, the velocities and
// forces of the integrator, the step, the simulated time, the reference
// energies and the Nose-Hoover variable. The Stoermer block's velocities of
// level 1, the time and the Nose-Hoover variable are taken when present.
void ions_read_restart_levels(ions_algo_type& i_algo, system_state_type& sys, std::string_view file, int eom,
                              std::string_view proc) {
  TraceScope trace(proc, module_name);
  const int unit = open_positions_file(file, proc);
  ions_type& ions = *sys.ions;
  cell_type& cell = *sys.cell;
  const int n = ions.total_n_ions;

  // With a lattice block every level takes the generator's cell, which is the
  // unreplicated one when the basis was replicated: that would silently give
  // the supercell positions a cell of the wrong size.
  KeywordValues vals;
  const bool has_lattice = find_keyword(file, unit, "lattice", 'K', vals, 0, proc).status == keyword_found;
  std::array<int, 3> grid{};
  const bool has_grid = read_unit_cell_grid(file, unit, proc, grid);
  if (has_lattice && has_grid && grid[0] * grid[1] * grid[2] != 1)
    fatal_error(
        "restart block of file " + std::string(file) +
            " cannot be read with lattice and unit_cell_grid: every level would take the unreplicated cell",
        -1, proc, module_name);

  const int levels = eom == 1 ? 3 : 2;
  auto read_block = [&](std::string_view block, RealArray3& hist, int t, ConstMat3View a) {
    const std::string key = std::string(block) + level_suffix(t);
    int status = 0;
    ions_read_coord(a, ions.level(hist, t), ions.type, n, ions.n_species, key, file, unit, status);
    if (status == keyword_absent) fatal_error("could not find keyword " + key + " !!", -1, proc, module_name);
  };
  for (int t = 1; t <= levels; ++t) {
    const Mat3View a{cell.a_of_t.ptr(1, 1, t)};
    const Mat3View b{cell.b_of_t.ptr(1, 1, t)};
    read_cell(a, b, cell.vol_of_t(t), level_suffix(t), file, unit);
    read_block("positions", ions.r_of_t, t, a);
    if (eom == 2) {
      read_block("velocities", ions.v_of_t, t, a);
      read_block("forces", ions.f_of_t, t, a);
    }
  }
  if (eom == 1) {
    read_block("forces", ions.f_of_t, 1, cell.a);
    // The velocities of level 1 with all their digits, when the file has
    // them; otherwise those of the main part stay.
    int status = 0;
    ions_read_coord(cell.a, ions.v(), ions.type, n, ions.n_species, "velocities" + level_suffix(1), file,
                    unit, status);
  }

  KeywordValues step_vals;
  if (find_keyword(file, unit, "step", 'I', step_vals, 1, proc).status == keyword_found)
    sys.step = step_vals.ivals[0];
  KeywordValues e_vals;
  e_vals.rvals = {sys.e_kin_0, sys.e_pot_0, sys.e_total_0};
  if (find_keyword(file, unit, "energies", 'F', e_vals, 3, proc).status == keyword_found) {
    sys.e_kin_0 = e_vals.rvals[0];
    sys.e_pot_0 = e_vals.rvals[1];
    sys.e_total_0 = e_vals.rvals[2];
  }
  // The simulated time and the thermostat's state continue where the run
  // that wrote the file stopped; a file without them starts them at 0.
  KeywordValues time_vals;
  if (find_keyword(file, unit, "time", 'F', time_vals, 1, proc).status == keyword_found)
    sys.time = time_vals.rvals[0];
  KeywordValues eta_vals;
  eta_vals.rvals = {i_algo.eta[0], i_algo.eta[1], i_algo.eta[2]};
  if (find_keyword(file, unit, "eta_nose", 'F', eta_vals, 3, proc).status == keyword_found)
    for (std::size_t t = 0; t < 3; ++t) i_algo.eta[t] = eta_vals.rvals[t];
  KeywordValues eta_dot_vals;
  if (find_keyword(file, unit, "eta_dot", 'F', eta_dot_vals, 1, proc).status == keyword_found)
    i_algo.eta_dot = eta_dot_vals.rvals[0];
  close_unit(unit);
}

}  // namespace

// ===========================================================================
// The record
// ===========================================================================

void ions_allocate_physical(ions_type& ions, int total_n_ions, int n_species, std::optional<int> nt) {
  constexpr std::string_view proc = "ions_allocate_physical";
  TraceScope trace(proc, module_name);
  const int n = total_n_ions;
  const int ns = n_species;
  ions.nt = nt.value_or(3);
  ions.total_n_ions = n;
  ions.n_species = ns;
  ions.species = Array<atomic_type, 1>(ns);
  // Guarded allocation zeroes every array and sets the logicals false.
  ca_integer_1d(ions.n_ions, 1, ns, "ions%n_ions", proc, module_name);
  ca_real_1d(ions.mass, 1, ns, "ions%mass", proc, module_name);
  ca_real_1d(ions.inv_mass, 1, ns, "ions%inv_mass", proc, module_name);
  ca_integer_1d(ions.type, 1, n, "ions%type", proc, module_name);
  ca_real_3d(ions.r_of_t, 1, 3, 1, n, 1, ions.nt, "ions%r_of_t", proc, module_name);
  ca_real_3d(ions.v_of_t, 1, 3, 1, n, 1, ions.nt, "ions%v_of_t", proc, module_name);
  ca_real_3d(ions.f_of_t, 1, 3, 1, n, 1, ions.nt, "ions%f_of_t", proc, module_name);
  ca_logical_2d(ions.frozen, 1, 3, 1, n, "ions%frozen", proc, module_name);
  ca_real_1d(ions.e_local, 1, n, "ions%e_local", proc, module_name);
  ca_real_1d(ions.qion, 1, n, "ions%qion", proc, module_name);
  ca_logical_1d(ions.boost, 1, n, "ions%boost", proc, module_name);
  ca_records(ions.nn_hi_list, n, "ions%nn_hi_list", proc, module_name);
  ca_records(ions.nn_list, n, "ions%nn_list", proc, module_name);
  for (int i = 1; i <= n; ++i) {
    nn_reset_null(ions.nn_hi_list(i));
    nn_reset_null(ions.nn_list(i));
  }
  ions.max_n_nn = 0;
  ions.ub_n_nn = 0;
}

void ions_change_nt(ions_type& ions, int nt) {
  TraceScope trace("ions_change_nt", module_name);
  if (nt == ions.nt) return;
  ions.nt = nt;
  const int n = ions.total_n_ions;
  // The new histories exist before the old ones are freed.
  resize_history(ions.r_of_t, n, nt, "ions%r_of_t", "rd");
  resize_history(ions.v_of_t, n, nt, "ions%v_of_t", "vd");
  resize_history(ions.f_of_t, n, nt, "ions%f_of_t", "fd");
}

void ions_roll(ions_type& ions) {
  TraceScope trace("ions_roll", module_name);
  if (!ions.r_of_t.allocated()) return;
  const int levels = static_cast<int>(ions.r_of_t.extent(3));
  for (int t = levels; t >= 2; --t) {
    copy_level(ions.r_of_t, t, t - 1);
    copy_level(ions.v_of_t, t, t - 1);
    copy_level(ions.f_of_t, t, t - 1);
  }
}

void ions_deallocate(ions_type& ions) {
  TraceScope trace("ions_deallocate", module_name);
  if (ions.nn_list.allocated()) {
    for (std::int64_t i = 1; i <= ions.nn_list.extent(1); ++i) nn_deallocate(ions.nn_list(i));
    ions.nn_list.deallocate();
  }
  if (ions.nn_hi_list.allocated()) {
    for (std::int64_t i = 1; i <= ions.nn_hi_list.extent(1); ++i) nn_deallocate(ions.nn_hi_list(i));
    ions.nn_hi_list.deallocate();
  }
  ions.total_n_ions = 0;
  ions.n_species = 0;
  free_if_allocated(ions.type, "ions%type");
  free_if_allocated(ions.n_ions, "ions%n_ions");
  free_if_allocated(ions.mass, "ions%mass");
  free_if_allocated(ions.inv_mass, "ions%inv_mass");
  free_if_allocated(ions.r_of_t, "ions%r_of_t");
  free_if_allocated(ions.v_of_t, "ions%v_of_t");
  free_if_allocated(ions.f_of_t, "ions%f_of_t");
  free_if_allocated(ions.frozen, "ions%frozen");
  free_if_allocated(ions.e_local, "ions%e_local");
  free_if_allocated(ions.qion, "ions%qion");
  free_if_allocated(ions.boost, "ions%boost");
}

void ions_reset(ions_type& ions) {
  TraceScope trace("ions_deallocate", module_name);
  const std::int64_t n = ions.nn_list.allocated() ? ions.nn_list.extent(1) : 0;
  for (std::int64_t i = 1; i <= n; ++i) {
    nn_reset(ions.nn_hi_list(i));
    nn_reset(ions.nn_list(i));
  }
}

void ions_allocate_simple(ions_type& ions, int total_n_ions) {
  TraceScope trace("ions_allocate_simple", module_name);
  ions.total_n_ions = total_n_ions;
  ca_real_3d(ions.r_of_t, 1, 3, 1, total_n_ions, 1, 1, "r", "ions_allocate_simple", module_name);
}

void ions_copy(ions_type& ions, const ions_type& ions_src) {
  TraceScope trace("ions_copy", module_name);
  ions.species = ions_src.species;
  ions.total_n_ions = ions_src.total_n_ions;
  ions.n_species = ions_src.n_species;
  ions.type = ions_src.type;
  ions.n_ions = ions_src.n_ions;
  ions.mass = ions_src.mass;
  ions.inv_mass = ions_src.inv_mass;
  // The destination keeps its own number of levels; the levels both hold are copied.
  auto copy_history = [](RealArray3& to, const RealArray3& from) {
    copy_levels(to, from, static_cast<int>(std::min(to.extent(3), from.extent(3))),
                3 * std::min(to.extent(2), from.extent(2)));
  };
  copy_history(ions.r_of_t, ions_src.r_of_t);
  copy_history(ions.v_of_t, ions_src.v_of_t);
  copy_history(ions.f_of_t, ions_src.f_of_t);
  ions.frozen = ions_src.frozen;
  ions.n_dof = ions_src.n_dof;
  ions.n_frozen = ions_src.n_frozen;
  ions.ub_n_nn = ions_src.ub_n_nn;
  ions.max_n_nn = ions_src.max_n_nn;
  ions.pdist = ions_src.pdist;
  ions.nn_list = ions_src.nn_list;
  ions.nn_hi_list = ions_src.nn_hi_list;
}

void ions_calc_energies(system_state_type& sys, const ions_algo_type& i_algo) {
  TraceScope trace("ions_calc_energies", module_name);
  const ions_type& ions = *sys.ions;
  sys.e_kin = 0.5 * twice_kinetic(ions, 1);
  // With every component frozen there is no temperature to speak of.
  sys.ion_temperature = ions.n_dof > 0 ? two_over_kb * sys.e_kin / static_cast<double>(ions.n_dof) : 0.0;
  sys.e_total = sys.e_kin + sys.e_pot;
  if (i_algo.thermostat == 1)
    sys.e_total +=
        0.5 * i_algo.q_nose_ions * i_algo.eta_dot * i_algo.eta_dot + 2.0 * i_algo.K0 * i_algo.eta[0];
  if (i_algo.calc_stress) {
    const ConstMat3View sig = sys.cell->sig;
    sys.pressure = (sig(1, 1) + sig(2, 2) + sig(3, 3)) * 0.3333333333333333;
  }
}

// ===========================================================================
// The positions file
// ===========================================================================

void check_input_error(std::string_view keyword, const KeywordResult& result, std::string_view file,
                       std::string_view procedure, std::string_view module) {
  if (result.status == keyword_found || result.status == keyword_absent) return;
  fatal_error(
      "error reading keyword " + std::string(keyword) + " from file " + std::string(file) + " error number ",
      100LL * result.status + result.n_items, procedure, module);
}

void ions_read_in(cell_type& cell, ions_type& ions, std::string_view file) {
  TraceScope trace("ions_read_in", module_name);
  GridInfo info;
  if (is_root) info = ions_read_file(cell, ions, file);
  // With more processes the record and the cell follow from the root; with one
  // process the root's data are everyone's.
  bcast_logical(info.found);
  bcast(info.grid);
  bcast_int(info.n_basis);
  if (info.found) ions_generate_lattice(cell, ions, info.grid, info.n_basis);
}

void read_cell(Mat3View a, Mat3View b, double& vol, std::string_view suffix, std::string_view file,
               int unit) {
  constexpr std::string_view proc = "read_cell";
  KeywordValues vals;
  if (find_keyword(file, unit, "lattice", 'K', vals, 0, proc).status == keyword_found) {
    int ierr = 0;
    setlat(a, vol, unit, stdout_unit, ierr);
  } else {
    const std::string sfx(suffix);
    KeywordValues a0_vals;
    a0_vals.rvals = {1.0};
    find_keyword(file, unit, "a0" + sfx, 'F', a0_vals, 1, proc);
    const double a0 = a0_vals.rvals[0];
    for (int i = 1; i <= 3; ++i) {
      const std::string name = "a_" + std::string(1, static_cast<char>('0' + i)) + sfx;
      KeywordValues v;
      const KeywordResult res = find_keyword(file, unit, name, 'F', v, 3, proc);
      if (res.status == keyword_absent)
        fatal_error("error reading file " + std::string(file) + ": lattice vector " + name + " not found !",
                    -1, proc, module_name);
      if (res.n_items < 3)
        fatal_error("error reading file " + std::string(file) + ": lattice vector " + name +
                        " needs three values; values found:",
                    res.n_items, proc, module_name);
      for (int k = 1; k <= 3; ++k) a(k, i) = a0 * v.rvals[k - 1];
    }
  }
  vol = std::abs(dot(a.column(3), cross(a.column(1), a.column(2))));
  if (!(vol > 0.0) || !std::isfinite(vol))
    fatal_error("error reading file " + std::string(file) + ": the lattice vectors" + std::string(suffix) +
                    " span no volume",
                -1, proc, module_name);
  inverse_3by3(b, a);
}

void ions_read_coord(ConstMat3View a, Level3View<double> x, IntArray1& type, int n, int n_species,
                     std::string_view keyword, std::string_view file, int unit, int& status) {
  constexpr std::string_view proc = "ions_read_coord";
  const std::string key(keyword);
  KeywordValues vals;
  if (find_keyword(file, unit, key, 'K', vals, 0, proc).status == keyword_absent) {
    status = keyword_absent;
    return;
  }
  // The value of the block statement chooses the units: lattice units when it
  // starts with u or U or when there is none, Cartesian otherwise.
  char unit_flag = 'u';
  if (find_keyword(file, unit, key, 'S', vals, 40, proc).status == keyword_found) {
    std::string value = vals.sval;
    strip(value, 'L');
    if (!value.empty()) unit_flag = value[0];
  }
  // Back to the line after the block statement.
  const int block_line = find_keyword(file, unit, key, 'K', vals, 0, proc).line;
  const std::string where = " of block " + key + " of file " + std::string(file);

  // The first data line decides the form of every line of the block.
  std::string first;
  if (!read_data_line(unit, first))
    fatal_error(fmt("(a,i0,a)", "the file ends after line ", block_line, ": no ion") + where +
                    "; an error occured while reading ionic coordinates iostat=",
                static_cast<int>(ReadStatus::end_of_file), proc, module_name);
  std::string head = first.substr(0, std::min<std::size_t>(first.size(), 80));
  strip(head, 'B');
  const int items = nitems(head, ' ');
  if (items != 3 && items != 4)
    fatal_error(
        "an error occured while reading ionic coordinates coordinates faulty, only 3 or 4 enrties expected "
        "... "
        "iostat=",
        items, proc, module_name);

  // Lines are counted as the reads take them, so that a fault names its line.
  int line_no = block_line;
  std::string last;
  bool first_pending = true;
  FreeReader reader([&](std::string& line) {
    if (first_pending) {
      first_pending = false;
      line = first;
    } else if (!read_data_line(unit, line)) {
      return false;
    }
    ++line_no;
    last = line;
    return true;
  });
  std::vector<int> ion_line(static_cast<std::size_t>(std::max(n, 0)));
  for (int i = 1; i <= n; ++i) {
    const int start_line = line_no + 1;
    ion_line[static_cast<std::size_t>(i - 1)] = start_line;
    const ReadStatus st =
        items == 3 ? reader(x(1, i), x(2, i), x(3, i)) : reader(type(i), x(1, i), x(2, i), x(3, i));
    if (st == ReadStatus::end_of_file)
      fatal_error(fmt("(a,i0,a,i0,a,i0,a)", "the file ends after line ", line_no, " with ", i - 1, " of the ", n,
                      " ions") +
                      where + "; an error occured while reading ionic coordinates iostat=",
                  static_cast<int>(st), proc, module_name);
    if (st != ReadStatus::ok)
      fatal_error(fmt("(a,i0,a,i0)", "line ", line_no, ", ion ", i) + where + ": " +
                      bad_coordinate_item(last, items == 4 && line_no == start_line) +
                      "; an error occured while reading ionic coordinates iostat=",
                  static_cast<int>(st), proc, module_name);
    if (items == 4 && (type(i) < 1 || type(i) > n_species))
      fatal_error("species number outside 1 .. number of species in block " + key + " of file " +
                      std::string(file) + "; species number:",
                  type(i), proc, module_name);
  }
  // A block that goes on with a line that reads as one more ion lists more
  // ions than the file declares.
  std::string next;
  while (read_line(unit, next)) {
    ++line_no;
    if (length(next) == 0) continue;
    double r1 = 0.0, r2 = 0.0, r3 = 0.0;
    int sp = 0;
    FreeReader one = text_reader(next);
    const ReadStatus st = items == 3 ? one(r1, r2, r3) : one(sp, r1, r2, r3);
    if (st == ReadStatus::ok)
      fatal_error(fmt("(a,i0,a,i0,a)", "line ", line_no, " reads as one more ion than the ", n, " declared") +
                      where + " (number_of_ions and unit_cell_grid)",
                  line_no, proc, module_name);
    break;
  }
  if (unit_flag == 'u' || unit_flag == 'U') {
    for (int i = 1; i <= n; ++i) {
      const double s1 = x(1, i), s2 = x(2, i), s3 = x(3, i);
      for (int k = 1; k <= 3; ++k) x(k, i) = a(k, 1) * s1 + a(k, 2) * s2 + a(k, 3) * s3;
    }
  }
  for (int i = 1; i <= n; ++i)
    for (int k = 1; k <= 3; ++k)
      if (!std::isfinite(x(k, i)))
        fatal_error(fmt("(a,i0,a,i0)", "line ", ion_line[static_cast<std::size_t>(i - 1)], ", ion ", i) +
                        where + ": the vector is out of range (not finite in Cartesian units)",
                    i, proc, module_name);
  status = keyword_found;
}

void ions_generate_lattice(cell_type& cell, ions_type& ions, const std::array<int, 3>& grid, int n_basis) {
  constexpr std::string_view proc = "ions_generate_lattice";
  TraceScope trace(proc, module_name);
  const int g1 = grid[0], g2 = grid[1], g3 = grid[2];
  if (ions.total_n_ions / (g1 * g2 * g3) != n_basis)
    fatal_error("# of basis ions X # of grid pts /= total # ions.", -1, proc, module_name);
  const Vec3 a1 = cell.a.column(1), a2 = cell.a.column(2), a3 = cell.a.column(3);
  int k = n_basis + 1;
  for (int i3 = 0; i3 < g3; ++i3)
    for (int i2 = 0; i2 < g2; ++i2)
      for (int i1 = 0; i1 < g1; ++i1) {
        if (i1 == 0 && i2 == 0 && i3 == 0) continue;
        for (int j = 1; j <= n_basis; ++j) {
          if (k > ions.total_n_ions) fatal_error("# ions > max #", -1, proc, module_name);
          ions.type(k) = ions.type(j);
          for (int d = 1; d <= 3; ++d) {
            ions.v(d, k) = ions.v(d, j);
            ions.frozen(d, k) = ions.frozen(d, j);
            ions.r(d, k) = ions.r(d, j) + i1 * a1[d - 1] + i2 * a2[d - 1] + i3 * a3[d - 1];
          }
          ions.boost(k) = ions.boost(j);
          ++k;
        }
      }
  cell_multiply(cell, g1, g2, g3);
}

void ions_read_restart(ions_algo_type& i_algo, system_state_type& sys, std::string_view file) {
  TraceScope trace("ions_read_restart", module_name);
  if (i_algo.n_steps <= 0) return;
  if (is_root && i_algo.algorithm == 0) {
    if (i_algo.eom == 1) ions_read_restart_levels(i_algo, sys, file, 1, "ions_read_restart_sv");
    if (i_algo.eom == 2) ions_read_restart_levels(i_algo, sys, file, 2, "ions_read_restart_vv");
  }
  // With one process the root's levels and state are everyone's.
  bcast_int(sys.ions->nt);
}

// ===========================================================================
// Ion initialisation and velocities
// ===========================================================================

namespace {

/// 1 / k_B, K/eV: turns a temperature into an energy by division.
constexpr double inv_kb = 11604.5;

/// k_B, eV/K.
constexpr double kb = 8.617346718945237e-05;

/// Tolerance of the checks after the random start and of the centre-of-mass
/// correction, a single-precision 1e-6.
const double velocity_tol = static_cast<double>(1.0e-6f);

// Free (not frozen) components of each axis.
std::array<int, 3> count_free(const ions_type& ions) {
  std::array<int, 3> n_free{0, 0, 0};
  for (int i = 1; i <= ions.total_n_ions; ++i)
    for (int k = 1; k <= 3; ++k)
      if (!ions.frozen(k, i)) ++n_free[k - 1];
  return n_free;
}

// The count of free components must be the number of degrees of freedom.
std::array<int, 3> checked_free(const ions_type& ions, std::string_view proc) {
  const std::array<int, 3> n_free = count_free(ions);
  if (ions.n_dof != n_free[0] + n_free[1] + n_free[2])
    fatal_error("Wrong # of degrees of freedom", -1, proc, module_name);
  return n_free;
}

// Removes from every free component of level t its axis' share of the total
// momentum; axes without a free component are left alone.
void remove_momentum(ions_type& ions, int t, const std::array<int, 3>& n_free, Vec3* shares = nullptr) {
  Vec3 p = ions_total_momentum(ions, t);
  for (int k = 0; k < 3; ++k) p[k] = n_free[k] > 0 ? p[k] / n_free[k] : 0.0;
  if (shares) *shares = p;
  for (int i = 1; i <= ions.total_n_ions; ++i)
    for (int k = 1; k <= 3; ++k)
      if (!ions.frozen(k, i)) ions.v_of_t(k, i, t) -= ions.inv_mass(ions.type(i)) * p[k - 1];
}

// Multiplies every free component of level t by f.
void scale_free(ions_type& ions, int t, double f) {
  for (int i = 1; i <= ions.total_n_ions; ++i)
    for (int k = 1; k <= 3; ++k)
      if (!ions.frozen(k, i)) ions.v_of_t(k, i, t) *= f;
}

// Sets every component of level 1 of the velocities to 0.
void zero_velocities(ions_type& ions) {
  for (int i = 1; i <= ions.total_n_ions; ++i)
    for (int k = 1; k <= 3; ++k) ions.v(k, i) = 0.0;
}

// A frozen component never moves: a velocity given on it is dropped, at every
// level, so that kinetic energies and rescaling see only the motion there is.
void zero_frozen_velocities(ions_type& ions) {
  const int levels = ions.v_of_t.allocated() ? static_cast<int>(ions.v_of_t.extent(3)) : 0;
  for (int t = 1; t <= levels; ++t)
    for (int i = 1; i <= ions.total_n_ions; ++i)
      for (int k = 1; k <= 3; ++k)
        if (ions.frozen(k, i)) ions.v_of_t(k, i, t) = 0.0;
}

// h(g) = 2 g - 3 + 4 exp(-g) - exp(-2 g), the bracket of the variance of the
// Langevin position increment times g; for small g from its series
// sum_{k>=3} (-1)^k (4 - 2^k) g^k / k!, where the closed form cancels.
double langevin_h(double g) {
  if (g >= 0.1) return 2.0 * g - 3.0 + 4.0 * std::exp(-g) - std::exp(-2.0 * g);
  double sum = 0.0, gk = g * g / 2.0, two_k = 4.0;  // g^k / k! and 2^k for k = 2
  for (int k = 3; k <= 40; ++k) {
    gk *= g / k;
    two_k *= 2.0;
    const double term = (k % 2 == 0 ? 1.0 : -1.0) * (4.0 - two_k) * gk;
    sum += term;
    if (std::abs(term) <= 1e-18 * std::abs(sum)) break;
  }
  return sum;
}

// (g - 1 + exp(-g)) / g^2 = (1 - c1) / g, from its series for small g.
double langevin_c2(double g) {
  if (g >= 0.1) return (g - 1.0 + std::exp(-g)) / (g * g);
  double sum = 0.0, gk = 1.0;  // g^(k-2) / k! for k = 2, 3, ...
  for (int k = 2; k <= 40; ++k) {
    gk /= k;
    const double term = (k % 2 == 0 ? 1.0 : -1.0) * gk;
    sum += term;
    if (std::abs(term) <= 1e-18 * std::abs(sum)) break;
    gk *= g;
  }
  return sum;
}

// Coefficients of the Langevin thermostat for the integrator eom.
void init_langevin(const ions_type& ions, ions_algo_type& i_algo) {
  const int ns = ions.n_species;
  const double dt = i_algo.dt;
  const double temp = i_algo.temperature;
  if (i_algo.eom == 1) {
    i_algo.sigma_1 = RealArray1(ns);
    for (int s = 1; s <= ns; ++s)
      i_algo.sigma_1(s) = std::sqrt(2.0 * i_algo.friction * ions.mass(s) * temp / (dt * inv_kb));
  } else if (i_algo.eom == 2) {
    i_algo.sigma_1 = RealArray1(ns);
    i_algo.sigma_v = RealArray1(ns);
    i_algo.rho_rv = RealArray1(ns);
    i_algo.rho_rv_c = RealArray1(ns);
    i_algo.noise_r = RealArray2(3, ions.total_n_ions);
    i_algo.noise_v = RealArray2(3, ions.total_n_ions);
    const double g = dt * i_algo.friction;
    const double one_minus_c0 = -std::expm1(-g);
    // Widths and covariance for k_B T / m = 1; they scale with sqrt(w) and w,
    // so the correlation does not depend on the temperature or the mass.
    const double s1_unit = std::sqrt(i_algo.dt2 / (g * g) * langevin_h(g));
    const double sv_unit = std::sqrt(-std::expm1(-2.0 * g));
    const double cov_unit = dt / g * one_minus_c0 * one_minus_c0;
    const double rho = cov_unit / (s1_unit * sv_unit);
    for (int s = 1; s <= ns; ++s) {
      const double w = temp / (ions.mass(s) * inv_kb);  // k_B T / m
      i_algo.sigma_1(s) = std::sqrt(w) * s1_unit;
      i_algo.sigma_v(s) = std::sqrt(w) * sv_unit;
      i_algo.rho_rv(s) = rho;
      i_algo.rho_rv_c(s) = std::sqrt(std::max(0.0, 1.0 - rho * rho));
    }
    i_algo.c0 = std::exp(-g);
    i_algo.c1 = one_minus_c0 / g;
    i_algo.c2 = langevin_c2(g);
  }
}

// The random start on the input/output process.
void init_velocities_on_root(system_state_type& sys, const ions_algo_type& i_algo) {
  constexpr std::string_view proc = "ions_init_velocities";
  ions_type& ions = *sys.ions;
  const int n = ions.total_n_ions;
  if (i_algo.temperature <= 0.0) {
    zero_velocities(ions);
    return;
  }
  const std::array<int, 3> n_free = checked_free(ions, proc);

  // Removing the momentum of an axis takes one degree of freedom from it; with
  // none left there is no motion of zero momentum with the energy asked for.
  int n_internal = 0;
  for (const int nf : n_free) n_internal += std::max(0, nf - 1);
  auto at_rest = [&](std::string_view why) {
    zero_velocities(ions);
    sys.e_kin = 0.0;
    sys.ion_temperature = 0.0;
    warning_error(std::string(why) + "; the ions start at rest with temperature 0", proc, module_name);
  };
  if (n_internal == 0) {
    at_rest(ions.n_dof == 0 ? "random start velocities asked for, but every component is frozen"
                            : "random start velocities asked for, but no axis has two free components "
                              "to share a motion of zero total momentum");
    return;
  }

  init_random(i_algo.temperature_seed_1, i_algo.temperature_seed_2);
  zero_velocities(ions);
  for (int i = 1; i <= n; ++i)
    for (int k = 1; k <= 3; ++k)
      if (!ions.frozen(k, i)) ions.v(k, i) = random_norm();

  Vec3 shares{};
  remove_momentum(ions, 1, n_free, &shares);
  if (debug > 0) write_free(out_unit, "Initial total momentum = ", shares[0], shares[1], shares[2]);

  sys.e_kin = 0.5 * twice_kinetic(ions, 1);
  sys.ion_temperature = two_over_kb * sys.e_kin / ions.n_dof;
  if (!(sys.e_kin > 0.0)) {
    at_rest("random start velocities have no kinetic energy left after the removal of the total momentum");
    return;
  }
  const double f = std::sqrt(i_algo.K0 / sys.e_kin);
  if (debug > 0) {
    write_free(out_unit, "Initial e_kin = ", sys.e_kin);
    write_free(out_unit, "Target  e_kin = ", i_algo.K0);
    write_free(out_unit, "Scaling factor    = ", f);
  }
  scale_free(ions, 1, f);
  sys.e_kin = 0.5 * twice_kinetic(ions, 1);
  sys.ion_temperature = two_over_kb * sys.e_kin / ions.n_dof;
  const Vec3 p = ions_total_momentum(ions);

  if (std::abs(sys.e_kin - i_algo.K0) > velocity_tol)
    fatal_error("Could not initialize the velocities to match the target temperature", -1, proc, module_name);
  for (const double pk : p)
    if (std::abs(pk) > velocity_tol)
      fatal_error("The total momentum non-zero after initializing the velocities ...", -1, proc, module_name);
}

}  // namespace

void ions_init(system_state_type& sys, ions_algo_type& i_algo) {
  constexpr std::string_view proc = "ions_init";
  TraceScope trace(proc, module_name);
  ions_type& ions = *sys.ions;
  const int n = ions.total_n_ions;

  for (int s = 1; s <= ions.n_species; ++s) {
    ions.mass(s) = ions.species(s).mass;
    if (!(ions.mass(s) > 0.0) || !std::isfinite(ions.mass(s)))
      fatal_error("the element of a species has no positive mass; species number:", s, proc, module_name);
    ions.inv_mass(s) = 1.0 / ions.mass(s);
  }

  ions.n_frozen = 0;
  for (int i = 1; i <= n; ++i)
    for (int k = 1; k <= 3; ++k)
      if (ions.frozen(k, i)) ++ions.n_frozen;
  ions.n_dof = 3 * n - ions.n_frozen;
  zero_frozen_velocities(ions);

  sys.time = 0.0;
  sys.step = 0;

  i_algo.half_dt = 0.5 * i_algo.dt;
  i_algo.inv_dt = 1.0 / i_algo.dt;
  i_algo.half_inv_dt = 0.5 * i_algo.inv_dt;
  i_algo.dt2 = i_algo.dt * i_algo.dt;
  i_algo.K0 = ions.n_dof * 0.5 * i_algo.temperature * kb;

  if (i_algo.thermostat == 2) init_langevin(ions, i_algo);

  if (i_algo.algorithm != 0) i_algo.temperature = 0.0;

  const bool md_with_steps = i_algo.algorithm == 0 && i_algo.n_steps > 0;
  if (i_algo.start == 0 && md_with_steps &&
      (i_algo.init_vel == 0 || (i_algo.init_vel == 1 && !ions.velocities_read)))
    ions_init_velocities(sys, i_algo);

  if (!ions.velocities_read && i_algo.init_vel == 2)
    fatal_error("i_algo%init_vel == 2 but no velocities found in POSKORV", -1, proc, module_name);

  if (i_algo.start != 0) {
    ions_read_restart(i_algo, sys, "POSKORV");
    zero_frozen_velocities(ions);
    if (i_algo.thermostat == 2 && i_algo.eom == 2) ions_fix_center_of_mass(sys);
  }

  if ((i_algo.start == 1 && i_algo.init_vel == 3) || i_algo.init_vel == 4)
    ions_rescale_velocities(sys, i_algo);

  if ((i_algo.algorithm != 0 && i_algo.algorithm != 3) || i_algo.n_steps == 0) zero_velocities(ions);
}

void ions_init_velocities(system_state_type& sys, const ions_algo_type& i_algo) {
  TraceScope trace("ions_init_velocities", module_name);
  if (is_root) init_velocities_on_root(sys, i_algo);
  if (n_proc > 1) {
    barrier();
    bcast_real_ten(sys.ions->v_of_t);
  }
}

void ions_rescale_velocities(system_state_type& sys, const ions_algo_type& i_algo) {
  constexpr std::string_view proc = "ions_rescale_velocities";
  TraceScope trace(proc, module_name);
  ions_type& ions = *sys.ions;
  if (is_root) {
    if (i_algo.temperature <= 0.0) {
      zero_velocities(ions);
    } else {
      checked_free(ions, proc);
      const double e = twice_kinetic(ions, 1);
      if (!(e > 0.0)) {
        // No motion to scale: a zero kinetic energy stays zero whatever the factor.
        warning_error(
            "velocities without kinetic energy cannot be scaled to the target temperature; they stay as they "
            "are",
            proc, module_name);
      } else {
        const double f = std::sqrt(i_algo.K0 / (0.5 * e));
        const int levels = ions.nt;
        for (int t = 1; t <= levels; ++t) scale_free(ions, t, f);
      }
    }
  }
  if (n_proc > 1) {
    barrier();
    bcast_real_ten(ions.v_of_t);
  }
}

void ions_fix_center_of_mass(system_state_type& sys) {
  TraceScope trace("ions_fix_center_of_mass", module_name);
  ions_type& ions = *sys.ions;
  if (is_root) {
    const std::array<int, 3> n_free = count_free(ions);
    const int levels = std::min<int>(2, static_cast<int>(ions.v_of_t.extent(3)));
    for (int t = 1; t <= levels; ++t) {
      const double e_old = twice_kinetic(ions, t);
      remove_momentum(ions, t, n_free);
      const double e_new = twice_kinetic(ions, t);
      if (std::abs(e_new) > velocity_tol) scale_free(ions, t, std::sqrt(e_old / e_new));
    }
  }
  if (n_proc > 1) {
    barrier();
    bcast_real_ten(ions.v_of_t);
  }
}

Vec3 ions_total_momentum(const ions_type& ions, int t) {
  Vec3 p{0.0, 0.0, 0.0};
  for (int i = 1; i <= ions.total_n_ions; ++i)
    for (int k = 1; k <= 3; ++k)
      if (!ions.frozen(k, i)) p[k - 1] += ions.mass(ions.type(i)) * ions.v_of_t(k, i, t);
  return p;
}

void ions_bcast_state(system_state_type& sys) {
  for (double* x : {&sys.e_kin, &sys.e_pot, &sys.e_rep, &sys.e_total, &sys.e_ref, &sys.e_kin_0, &sys.e_pot_0,
                    &sys.e_total_0, &sys.max_force, &sys.ion_temperature, &sys.pressure})
    bcast_real(*x);
  bcast_int(sys.step);
  bcast_logical(sys.final_call);
  bcast_logical(sys.first_status);
  bcast_real(sys.time);
}

void ions_bcast_ions(cell_type& cell, ions_type& ions, bool allocate) {
  constexpr std::string_view proc = "ions_bcast_ions";
  TraceScope trace(proc, module_name);
  int total = ions.total_n_ions, ns = ions.n_species;
  bcast_int(total);
  bcast_int(ns);
  if (!is_root) {
    if (allocate) {
      ions_allocate_physical(ions, total, ns);
      cell_allocate(cell);
    } else {
      if (total != ions.total_n_ions)
        fatal_error("bcasted  ions%total_n_ions is different on local node", ions.total_n_ions, proc,
                    module_name);
      if (ns != ions.n_species)
        fatal_error("bcasted  ions%n_species is different on local node", ions.n_species, proc, module_name);
    }
  }
  bcast_real_ten(cell.a_of_t);
  bcast_real_ten(cell.b_of_t);
  if (!is_root && allocate) cell_init_a(cell, cell.a.column(1), cell.a.column(2), cell.a.column(3));
  bcast_real_ten(ions.r_of_t);
  bcast_real_ten(ions.v_of_t);
  bcast_real_ten(ions.f_of_t);
  bcast_logical_mat(ions.frozen);
  bcast_logical_vec(ions.boost);
  bcast_real_vec(ions.qion);
  bcast_int_vec(ions.n_ions);
  bcast_int_vec(ions.type);
}

// ===========================================================================
// Structure report and trajectory files
// ===========================================================================

namespace {

// b . x for one vector.
Vec3 reduced(ConstMat3View b, const double* x) {
  Vec3 y{};
  for (int k = 1; k <= 3; ++k) y[k - 1] = b(k, 1) * x[0] + b(k, 2) * x[1] + b(k, 3) * x[2];
  return y;
}

// Width of the integer fields of a line of counts: `w` while every value fits
// with a blank before it (fewer than w characters), otherwise one more than
// the widest value, so that neighbouring counts never run together.
int count_field_width(const IntArray1& values, int n, int w) {
  int widest = 0;
  for (int s = 1; s <= n; ++s) widest = std::max<int>(widest, static_cast<int>(fmt_int(values(s), 0).size()));
  return widest < w ? w : widest + 1;
}

// Up to ten counts per line, each right-aligned in `w` columns, the first line
// led by `lead`.
void write_counts(int unit, std::string_view lead, const IntArray1& counts, int n, int w) {
  std::string line(lead);
  for (int s = 1; s <= n; ++s) {
    line += fmt_int(counts(s), w);
    if (s % 10 == 0 && s < n) {
      write_line(unit, line);
      line.clear();
    }
  }
  write_line(unit, line);
}

// Opens a trajectory or per-ion file for appending; a file that cannot be
// opened ends the run.
void open_append(int unit, std::string_view file, std::string_view proc) {
  const std::string name(file.substr(0, static_cast<std::size_t>(std::max(0, length(file)))));
  if (!open_unit(unit, name, OpenStatus::append))
    fatal_error("could not open the file " + name + " for appending on unit", unit, proc, module_name);
}

// Angle between two lattice vectors in degrees.
double angle_deg(const Vec3& x, const Vec3& y) {
  const double c = dot(x, y) / (abs_vector(x) * abs_vector(y));
  return std::acos(std::clamp(c, -1.0, 1.0)) * 180.0 * 0.3183098861837907;
}

}  // namespace

void ions_print(const cell_type& cell, const ions_type& ions, int unit, bool with_forces, bool full_list,
                bool with_stress, bool with_elocal) {
  TraceScope trace("ions_print", module_name);
  const int n = ions.total_n_ions;

  write_free(unit, " MAX # NN=", ions.max_n_nn);
  write_free(unit, FmtItems{});
  double min_dist = 1000000.0;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= ions.nn_list(i).n; ++j) min_dist = std::min(min_dist, ions.nn_list(i).dist(j));
  write_free(unit, " MIN DIST=", min_dist);
  write_free(unit, " Volume = ", *cell.vol);

  const Vec3 a1 = cell.a.column(1), a2 = cell.a.column(2), a3 = cell.a.column(3);
  write_fmt(unit, "(A,3F10.3)", "  Vectors length = ", abs_vector(a1), abs_vector(a2), abs_vector(a3));
  write_fmt(unit, "(A,3F10.3)", "  Vectors angles = ", angle_deg(a2, a3), angle_deg(a1, a3),
            angle_deg(a1, a2));

  if (with_stress) {
    const ConstMat3View sig = cell.sig;
    const double p = (sig(1, 1) + sig(2, 2) + sig(3, 3)) / 3.0;
    write_fmt(unit, "(A,E16.8,A,F14.6,A)", "  Pressure:", p,
              " eV/Ang^3 = ", p * static_cast<double>(160.219f), " GPa");
    write_fmt(unit, "(A,10X,A)", "  Stress:", "Cartesian");
    for (int r = 1; r <= 3; ++r) write_fmt(unit, "(3E13.5)", sig(r, 1), sig(r, 2), sig(r, 3));
  }
  write_free(unit, FmtItems{});

  double max_elocal = -std::numeric_limits<double>::max();
  double max_charge = -std::numeric_limits<double>::max();
  double sum_elocal = 0.0, sum_charge = 0.0;
  for (int i = 1; i <= n; ++i) {
    max_elocal = std::max(max_elocal, ions.e_local(i));
    max_charge = std::max(max_charge, std::abs(ions.qion(i)));
    sum_elocal += ions.e_local(i);
    sum_charge += ions.qion(i);
  }
  Vec3 sum_f{0.0, 0.0, 0.0};
  double max_f = -std::numeric_limits<double>::max();
  for (int i = 1; i <= n; ++i)
    for (int k = 1; k <= 3; ++k) {
      sum_f[k - 1] += ions.f(k, i);
      max_f = std::max(max_f, std::abs(ions.f(k, i)));
    }

  if (!full_list) {
    if (with_forces) {
      write_fmt(unit, "(a,e14.5)", "  Maximum forces : ", max_f);
      write_fmt(unit, "(a,3e14.5)", "  Sum  of forces : ", sum_f[0], sum_f[1], sum_f[2]);
    }
    if (with_elocal) {
      write_fmt(unit, "(a,e14.5)", "  Maximum elocal : ", max_elocal);
      write_fmt(unit, "(a,e25.16)", "  Maximum atomic charge: ", max_charge);
    }
    return;
  }

  if (with_forces) {
    write_fmt(unit, "(a)", " Type      Cartesian Coordinates                Forces (eV/Ang)            Frz");
    for (int i = 1; i <= n; ++i) {
      auto mark = [&](int k) { return ions.frozen(k, i) ? "F" : " "; };
      write_fmt(unit, "(i2,3f11.4,3f13.8,1x,3a)", ions.type(i), ions.r(1, i), ions.r(2, i), ions.r(3, i),
                ions.f(1, i), ions.f(2, i), ions.f(3, i), mark(1), mark(2), mark(3));
    }
    write_fmt(unit, "(36x,a)", std::string(41, '-'));
    write_fmt(unit, "(35x,3e14.5)", sum_f[0], sum_f[1], sum_f[2]);
  } else {
    write_fmt(unit, "(a)", " Type      Cartesian Coordinates");
    for (int i = 1; i <= n; ++i)
      write_fmt(unit, "(i2,3f11.4)", ions.type(i), ions.r(1, i), ions.r(2, i), ions.r(3, i));
  }
  write_fmt(unit, "(a)", "Reduced Coordinates of the ions :");
  for (int i = 1; i <= n; ++i) {
    const Vec3 x = reduced(cell.b, ions.r().col(i));
    write_fmt(unit, "(3f15.6)", x[0], x[1], x[2]);
  }
  write_free(unit, FmtItems{});
  if (with_elocal) {
    write_fmt(unit, "(a)", " Local energy");
    write_fmt(unit, "(a,e14.5)", "  Maximum local energy : ", max_elocal);
    write_fmt(unit, "(a,e14.5)", "  Sum of local energy  : ", sum_elocal);
    write_fmt(unit, "(a,e25.16)", "  Sum atomic charge: ", sum_charge);
    write_fmt(unit, "(a,e25.16)", "  Maximum atomic charge: ", max_charge);
    for (int i = 1; i <= n; ++i) write_fmt(unit, "(i5,2e14.5)", i, ions.e_local(i), ions.qion(i));
  }
  write_free(unit, FmtItems{});
}

void ions_save(const cell_type& cell, int n, int n_species, const IntArray1& n_ions,
               Level3View<const double> x, const IntArray1& type, int unit, bool reduced_form) {
  TraceScope trace("ions_save", module_name);
  for (int j = 1; j <= 3; ++j) write_fmt(unit, "(3f15.8)", cell.a(1, j), cell.a(2, j), cell.a(3, j));
  write_counts(unit, "", n_ions, n_species, count_field_width(n_ions, n_species, 4));
  for (int i = 1; i <= n; ++i) {
    const Vec3 y = reduced_form ? reduced(cell.b, x.col(i)) : Vec3{x(1, i), x(2, i), x(3, i)};
    write_fmt(unit, "(I4,3E15.6)", type(i), y[0], y[1], y[2]);
  }
  write_line(unit, "");
}

namespace {

// Appends one frame of a trajectory file: the cell, the ion counts and one
// vector x per ion, in lattice units when reduced_form.
void append_frame(const cell_type& cell, const ions_type& ions, int unit, std::string_view file,
                  std::string_view proc, Level3View<const double> x, bool reduced_form) {
  TraceScope trace(proc, module_name);
  open_append(unit, file, proc);
  ions_save(cell, ions.total_n_ions, ions.n_species, ions.n_ions, x, ions.type, unit, reduced_form);
  close_unit(unit);
}

}  // namespace

void ions_save_pos(const cell_type& cell, const ions_type& ions, int unit, std::string_view file) {
  append_frame(cell, ions, unit, file, "ions_save_pos", ions.r(), true);
}

void ions_save_vel(const cell_type& cell, const ions_type& ions, int unit, std::string_view file) {
  append_frame(cell, ions, unit, file, "ions_save_vel", ions.v(), true);
}

void ions_save_for(const cell_type& cell, const ions_type& ions, int unit, std::string_view file) {
  append_frame(cell, ions, unit, file, "ions_save_for", ions.f(), false);
}

void ions_save_eloc(const ions_type& ions, int unit, std::string_view file) {
  constexpr std::string_view proc = "ions_save_eloc";
  TraceScope trace(proc, module_name);
  open_append(unit, file, proc);
  for (int i = 1; i <= ions.total_n_ions; ++i)
    write_fmt(unit, "(i5,2f11.4)", i, ions.e_local(i), ions.qion(i));
  close_unit(unit);
}

// ===========================================================================
// The configuration file
// ===========================================================================

namespace {

// The number formats of the file: the main part with 16 digits after the
// point, as it has always been written; the restart block with 17, the
// digits that give every double back unchanged, so that a continued run
// repeats the run it continues bit for bit.
struct RealFormat {
  /// "(a,3E25.d)": a text and three reals
  std::string_view text_three;
  /// "(a,E25.d)": a text and one real
  std::string_view text_one;
  /// d of the E25.d fields of the vector lines "(I4,3E25.d)" and "(3E25.d)"
  int digits;
};
constexpr RealFormat main_format{"(a,3E25.16)", "(a,E25.16)", 16};
constexpr RealFormat restart_format{"(a,3E25.17)", "(a,E25.17)", 17};

// One cell level: "a_1" + suffix + " =" and column 1 of a, then a_2 and a_3.
void ions_save_cell(ConstMat3View a, std::string_view suffix, int unit, const RealFormat& f = main_format) {
  for (int j = 1; j <= 3; ++j)
    write_fmt(unit, f.text_three,
              "a_" + std::string(1, static_cast<char>('0' + j)) + std::string(suffix) + " =", a(1, j),
              a(2, j), a(3, j));
}

// One block of n vectors with the species numbers when `type` is given: in
// the lattice units of the cell level whose inverse is b ("= unit"), or, with
// a null b, Cartesian as they are held ("= cartesian").
void ions_save_coord(const ConstMat3View* b, Level3View<const double> x, int n, std::string_view name,
                     int unit, const IntArray1* type = nullptr, const RealFormat& f = main_format) {
  write_fmt(unit, "(a)", std::string(name) + (b ? " = unit" : " = cartesian"));
  // "(I4,3E25.d)" or "(3E25.d)", built field by field: a block has a line per
  // ion and the file is rewritten at every step.
  std::string line;
  line.reserve(4 + 3 * 25);
  for (int i = 1; i <= n; ++i) {
    const Vec3 y = b ? reduced(*b, x.col(i)) : Vec3{x(1, i), x(2, i), x(3, i)};
    line.clear();
    if (type) line += fmt_int((*type)(i), 4);
    for (const double c : y) append_exp(line, c, 25, f.digits);
    write_line(unit, line);
  }
}

ConstMat3View cell_level(const RealArray3& h, int t) { return ConstMat3View{h.ptr(1, 1, t)}; }

// The reference energies and the simulated time.
void write_energies(const system_state_type& sys, int unit) {
  write_fmt(unit, restart_format.text_three, "energies =", sys.e_kin_0, sys.e_pot_0, sys.e_total_0);
  write_fmt(unit, restart_format.text_one, "time =", sys.time);
}

// One level t of a history in the restart block: Cartesian, all digits.
void save_level(const ions_type& ions, const RealArray3& h, int t, std::string_view name, int unit,
                bool with_type) {
  ions_save_coord(nullptr, ions.level(h, t), ions.total_n_ions, std::string(name) + level_suffix(t), unit,
                  with_type ? &ions.type : nullptr, restart_format);
}

// Restart block of the Stoermer integrator: three levels of cell and
// positions, the forces and the velocities of level 1, the reference
// energies and the time; under Nose-Hoover the thermostat's three levels and
// its rate.
void ions_save_restart_sv(const system_state_type& sys, const ions_algo_type& i_algo, int unit) {
  const ions_type& ions = *sys.ions;
  const cell_type& cell = *sys.cell;
  for (int t = 1; t <= 3; ++t) {
    ions_save_cell(cell_level(cell.a_of_t, t), level_suffix(t), unit, restart_format);
    save_level(ions, ions.r_of_t, t, "positions", unit, true);
  }
  save_level(ions, ions.f_of_t, 1, "forces", unit, false);
  save_level(ions, ions.v_of_t, 1, "velocities", unit, false);
  write_energies(sys, unit);
  if (i_algo.thermostat == 1) {
    write_fmt(unit, restart_format.text_three, "eta_nose =", i_algo.eta[0], i_algo.eta[1], i_algo.eta[2]);
    write_fmt(unit, restart_format.text_one, "eta_dot =", i_algo.eta_dot);
  }
}

// Restart block of the velocity-Verlet integrator: two levels of cell,
// positions, velocities and forces, the reference energies and the time.
void ions_save_restart_vv(const system_state_type& sys, int unit) {
  const ions_type& ions = *sys.ions;
  const cell_type& cell = *sys.cell;
  for (int t = 1; t <= 2; ++t) {
    ions_save_cell(cell_level(cell.a_of_t, t), level_suffix(t), unit, restart_format);
    save_level(ions, ions.r_of_t, t, "positions", unit, true);
    save_level(ions, ions.v_of_t, t, "velocities", unit, false);
    save_level(ions, ions.f_of_t, t, "forces", unit, false);
  }
  write_energies(sys, unit);
}

}  // namespace

void ions_save_state(const system_state_type& sys, const ions_algo_type& i_algo, int unit,
                     std::string_view file, bool with_charges) {
  constexpr std::string_view proc = "ions_save_state";
  TraceScope trace(proc, module_name);
  const ions_type& ions = *sys.ions;
  const cell_type& cell = *sys.cell;
  const int n = ions.total_n_ions;

  // Written under a temporary name beside the file and renamed over it, so
  // that the file always holds one complete configuration.
  const std::filesystem::path target{std::string(file)};
  std::filesystem::path temp = target;
  temp += ".tmp";
  if (!open_unit(unit, temp.string(), OpenStatus::replace))
    fatal_error("could not open the file " + temp.string() + " to write " + target.string() + " on unit",
                unit, proc, module_name);
  rewind_unit(unit);

  ions_save_cell(cell.a, "", unit);
  write_counts(unit, "number_of_ions = ", ions.n_ions, ions.n_species,
               count_field_width(ions.n_ions, ions.n_species, 4));
  const ConstMat3View b = cell.b;
  ions_save_coord(&b, ions.r(), n, "positions", unit, &ions.type);
  ions_save_coord(&b, ions.v(), n, "velocities", unit);
  if (ions.n_frozen > 0) {
    write_fmt(unit, "(a)", "freeze");
    for (int i = 1; i <= n; ++i)
      write_fmt(unit, "(3L2)", ions.frozen(1, i), ions.frozen(2, i), ions.frozen(3, i));
  }
  if (i_algo.hyper_md) {
    write_fmt(unit, "(a)", "boost");
    for (int i = 1; i <= n; ++i) write_fmt(unit, "(3L2)", ions.boost(i));
  }
  if (i_algo.calc_elocal || with_charges) {
    write_fmt(unit, "(a)", "qion");
    for (int i = 1; i <= n; ++i) write_fmt(unit, "(E25.16)", ions.qion(i));
  }
  if (i_algo.n_steps > 0) {
    write_fmt(unit, "(a)", "!=== Restart information below ===");
    // Six columns unless the step needs more; then one blank and the step.
    const int digits = static_cast<int>(fmt_int(sys.step, 0).size());
    write_line(unit, "step =" + fmt_int(sys.step, digits > 6 ? digits + 1 : 6));
    if (i_algo.algorithm == 0) {
      if (i_algo.eom == 1) ions_save_restart_sv(sys, i_algo, unit);
      if (i_algo.eom == 2) ions_save_restart_vv(sys, unit);
    }
  }
  close_unit(unit);

  std::error_code ec;
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    fatal_error(
        "could not replace the file " + target.string() + " by the configuration written to " + temp.string(),
        -1, proc, module_name);
  }
}

}  // namespace korv
