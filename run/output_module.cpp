// The run's reports: the settings summary before the first ionic step, the status output after
// every ionic step with its status files, and the numbered copies of the configuration file.
#include "run/output_module.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/io_module.hpp"
#include "core/mpi_module.hpp"
#include "groundstate/eig_state_module.hpp"
#include "groundstate/electrons_module.hpp"
#include "model/tb_model_module.hpp"
#include "neighbours/box_module.hpp"
#include "run/input_module.hpp"
#include "run/system_def_module.hpp"
#include "solvers/elec_state_module.hpp"
#include "structure/ao_module.hpp"
#include "structure/atomic_type_module.hpp"
#include "structure/cell_module.hpp"
#include "structure/ions_module.hpp"
#include "structure/kpt_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "output_module";

// Positions of the status files in status_file_names.
constexpr std::size_t pos_index = 0;
constexpr std::size_t vel_index = 1;
constexpr std::size_t for_index = 2;
constexpr std::size_t ene_index = 3;
constexpr std::size_t eig_index = 4;
constexpr std::size_t eloc_index = 5;

// The configuration file, the name it is written under before it takes its
// own, and the number of its numbered copies.
constexpr const char* poscont_name = "POSCONT";
constexpr const char* poscont_temp = "POSCONT.tmp";
constexpr int n_poscont_copies = 5;

std::string trimmed(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

void rule(int unit, char c, int n) { write_fmt(unit, "(a)", std::string(static_cast<std::size_t>(n), c)); }

// Algorithms 2 and 3 are the two diagonalisation algorithms: the ones with an
// eigen-solution to report.
bool is_diag_algo(int algo) { return algo == 2 || algo == 3; }

// ---------------------------------------------------------------------------
// Settings summary
// ---------------------------------------------------------------------------

// The ion count of each species: "(A,10I4)", further counts ten to a line
// under the first ones.
void write_species_counts(const ions_type& ions, int unit) {
  const std::string label = "Number of ions/specie   = ";
  const std::string indent(label.size(), ' ');
  FmtItems line{FmtItem(label)};
  for (int s = 1; s <= ions.n_species; ++s) {
    line.emplace_back(ions.n_ions(s));
    if (line.size() == 11 || s == ions.n_species) {
      write_fmt(unit, "(A,10I4)", line);
      line = {FmtItem(indent)};
    }
  }
  if (ions.n_species < 1) write_fmt(unit, "(A)", label);
}

void print_electronic_settings(const elec_algo_type& elec_algo, const ions_algo_type& i_algo, int unit) {
  write_fmt(unit, "(A)", "-------- Electronic part ---------");
  // An unknown algorithm number leaves the line open; the next text continues it.
  auto algo_text = [](int algo, const char* zero) -> const char* {
    switch (algo) {
      case 0:
        return zero;
      case 1:
        return "conjugate gradient.";
      case 2:
      case 3:
        return "diagonalization.";
      case 4:
        return "KPM.";
      default:
        return nullptr;
    }
  };
  write_partial(unit, "   The initial electronic groundstate will be calculated using ");
  if (const char* t = algo_text(elec_algo.gs, "steepest descent.")) write_line(unit, t);
  if (i_algo.n_steps > 0) {
    write_partial(unit, "   During MD the groundstate will be calculated using ");
    if (const char* t = algo_text(elec_algo.md, "Car-Parinello.")) write_line(unit, t);
  }
  if (elec_algo.gs == 1 || elec_algo.md == 1) {
    write_fmt(unit, "(a,e9.3)", "   Electronic energy tolerance  = ", elec_algo.elec_energy_tol);
    write_fmt(unit, "(a)", "   Parameter for unconstrained minimisation : ");
    write_fmt(unit, "(a,f9.3)", "      Starting ucgm parameter eta = ", elec_algo.eta);
    write_fmt(unit, "(a,i4,a)", "      Will perform ", elec_algo.eta_mod_delay,
              " electronic steps with fixed eta.");
    write_free(unit, "       Changing eta by *", elec_algo.eta_mod_frac, " every ", elec_algo.eta_mod_freq,
               " steps.");
    write_free(unit, "       Max failing in changing eta = ", elec_algo.eta_mod_fail_max);
  }
}

void print_ionic_settings(const ions_algo_type& i_algo, int unit) {
  write_fmt(unit, "(a)", "-------- Ionic part ---------");
  if (i_algo.n_steps < 1) {
    write_free(unit, "Ions will remain fixed.");
    return;
  }
  // What the ions do under each ionic algorithm; another number leaves the line to the step count.
  static constexpr std::array<const char*, 5> motion = {
      "   molecular dynamics will be performed", "   ionic positions will be relaxed using cg",
      "   ionic positions will be relaxed using sd", "   ions will be moved with fixed velocites",
      "   ions will be moved to test the forces."};
  if (i_algo.algorithm >= 0 && i_algo.algorithm < static_cast<int>(motion.size()))
    write_partial(unit, motion[static_cast<std::size_t>(i_algo.algorithm)]);
  write_free(unit, " for ", i_algo.n_steps, "steps.");
  if (i_algo.eom == 1) write_fmt(unit, "(a)", "   the eom will be integrated using the verlet algorithm");
  if (i_algo.eom == 2)
    write_fmt(unit, "(a)", "   the eom will be integrated using the velocity-verlet algorithm");
  write_fmt(unit, "(a,e10.4,a)", "   time step dt = ", i_algo.dt, " fs");
  if (i_algo.hyper_md) {
    write_fmt(unit, "(a,e10.4,a)", "   this will be a hyper-md run, with threshold energy = ", i_algo.e_boost,
              "ev");
    write_fmt(unit, "(a,e10.4)", "   potential smoothing factor for boosted potential = ", i_algo.a_boost);
  }
  if (i_algo.friction != 0.0 && i_algo.thermostat != 2)
    write_fmt(unit, "(a,f8.3,a)", "a friction coefficient of ", i_algo.friction, " will be used.");
  if (i_algo.thermostat != 0) {
    write_free(unit, "Thermostat for the ionic degrees of freedom in use.");
    write_free(unit, "Target temperature : ", i_algo.temperature, " k.");
    write_free(unit, "Target ionic kinetic energy : ", i_algo.K0, " ev.");
    if (i_algo.thermostat == 1) {
      write_free(unit, "A Nose-Hoover thermostat will be used");
      write_free(unit, "mass of the ionic Nose-Hoover thermostat : ", i_algo.q_nose_ions);
    }
    if (i_algo.thermostat == 2) {
      write_free(unit, "Langevin dynamics will be used");
      write_free(unit, "  friction coefficient : ", i_algo.friction, "1/fs");
    }
  }
  write_free(unit, "System status will be printed every ", i_algo.status_output_freq, "steps.");
}

// ---------------------------------------------------------------------------
// Status output
// ---------------------------------------------------------------------------

// The arguments of one status output, shared by its inner operations.
struct StatusOutput {
  box_type& box;
  ions_type& ions;
  system_state_type& sys;
  const ions_algo_type& i_algo;
  elec_type& elec;
  const elec_algo_type& elec_algo;
  const tb_model_type& model;
  int unit;

  bool selected(int bit) const { return (i_algo.status_file_mask & bit) != 0; }
  std::string name(std::size_t index) const { return trimmed(status_file_names[index]); }
  bool electronic() const { return !model.classical_only; }

  // The EIG status file is kept whenever a diagonalisation algorithm runs in
  // the ground-state or the later steps and the eigen-solution exists.
  bool eig_file_used() const {
    return selected(status_eig_bit) && electronic() && elec.eig_state != nullptr &&
           (is_diag_algo(elec_algo.gs) || is_diag_algo(elec_algo.md));
  }
  // The current step has an eigen-solution to report.
  bool eig_current() const { return is_diag_algo(elec_algo.current) && elec.eig_state != nullptr; }

  bool md() const { return i_algo.algorithm == 0; }

  // The energy line of the step on standard output.
  void energy_summary() const {
    if (md())
      write_fmt(stdout_unit, "(I5,4E16.8)", sys.step, sys.ion_temperature, sys.e_kin, sys.e_pot - sys.e_pot_0,
                sys.e_total - sys.e_total_0);
    else
      write_fmt(stdout_unit, "(I5,2E16.8)", sys.step, sys.e_pot - sys.e_pot_0, sys.max_force);
  }

  void create_status_file(int file_unit, std::size_t index) const {
    const std::string file = name(index);
    if (!open_unit(file_unit, file, OpenStatus::replace)) {
      const int err = errno;
      fatal_error("could not create the status file " + file + ": " + error_text(err), file_unit,
                  "print_system_status", module_name);
    }
  }

  // Step 0 of a fresh run: every selected status file starts empty.
  void create_status_files() const {
    if (selected(status_ene_bit)) {
      create_status_file(ene_unit, ene_index);
      if (md())
        write_fmt(ene_unit, "(a)",
                  "#Step   Time (fs)   Temp (K)    Ekin ions (eV)      Epot ions (eV)     Etot ions (eV)");
      else if (i_algo.algorithm == 1)
        write_fmt(ene_unit, "(a)", "#Step  dEpot ions (eV)    Max force (eV)");
      else
        write_fmt(ene_unit, "(a)", "#Step  Epot ions (eV)     Max force (eV)");
      close_unit(ene_unit);
    }
    struct Kind {
      int bit, file_unit;
      std::size_t index;
    };
    for (const Kind& k :
         {Kind{status_pos_bit, pos_unit, pos_index}, Kind{status_vel_bit, vel_unit, vel_index},
          Kind{status_for_bit, for_unit, for_index}, Kind{status_eloc_bit, eloc_unit, eloc_index}}) {
      if (!selected(k.bit)) continue;
      create_status_file(k.file_unit, k.index);
      close_unit(k.file_unit);
    }
    if (eig_file_used()) {
      create_status_file(eig_unit, eig_index);
      close_unit(eig_unit);
    }
  }

  void save_wave_functions() const {
    if (is_root) write_partial(unit, "saving wave-functions to WFS...");
    elec_save_state(elec, elec_algo, wfs_unit, "WFS");
    if (is_root) write_line(unit, "done!");
  }

  void save_to_file() {
    if (is_root) {
      const cell_type& cell = box.cell;
      if (selected(status_pos_bit)) ions_save_pos(cell, ions, pos_unit, name(pos_index));
      if (selected(status_vel_bit)) ions_save_vel(cell, ions, vel_unit, name(vel_index));
      if (selected(status_for_bit)) ions_save_for(cell, ions, for_unit, name(for_index));
      if (selected(status_eloc_bit)) ions_save_eloc(ions, eloc_unit, name(eloc_index));
      if (eig_file_used()) eig_print_eigen_energies(*elec.eig_state, cell.a, eig_unit, name(eig_index));

      energy_summary();
      const std::string ene = name(ene_index);
      if (!open_unit(ene_unit, ene, OpenStatus::append)) {
        const int err = errno;
        fatal_error("could not open the status file " + ene + " for appending: " + error_text(err), ene_unit,
                    "save_to_file", module_name);
      }
      if (md()) {
        write_fmt(ene_unit, "(I5,E13.6,F10.2,3E20.12)", sys.step, sys.time, sys.ion_temperature, sys.e_kin,
                  sys.e_pot - sys.e_pot_0, sys.e_total - sys.e_total_0);
      } else {
        write_fmt(ene_unit, "(I5,2E20.12)", sys.step, sys.e_pot - sys.e_pot_0, sys.max_force);
        // The relaxation reports the change since the previous record.
        if (i_algo.algorithm == 1) sys.e_pot_0 = sys.e_pot;
      }
      close_unit(ene_unit);
    }
    // The orbital-minimisation solvers keep their wave functions current.
    if (sys.step - sys.first_step > ions.nt && electronic() && elec_algo.save_wfs == 1 &&
        elec_algo.current < 2)
      save_wave_functions();
  }

  // The Fermi energy and the gap of the current eigen-solution, when there is one.
  void print_fermi_and_gap() const {
    if (!eig_current()) return;
    write_free(unit, " Fermi         Energy = ", elec.eig_state->e_fermi, " eV");
    write_free(unit, " Energy gap           = ", elec.eig_state->gap, " eV");
  }

  // The energies of the configuration: with a pair potential its repulsive
  // and tight-binding parts, the Fermi level and the gap, the potential and
  // the free-atom energy. The static report sets the labels of the repulsive,
  // tight-binding and potential lines two columns wider, and a classical
  // model there reports the potential energy alone.
  void print_energies(bool static_run) const {
    const std::string wide = static_run ? "  " : "";
    const auto line = [&](std::string_view label, double e) {
      write_free(unit, " " + std::string(label) + wide + "Energy = ", e, " eV");
    };
    if (electronic()) {
      if (model.pair_pot_used) {
        line("Repulsive     ", sys.e_rep);
        line("Tight-binding ", elec.energy);
      }
      print_fermi_and_gap();
    } else if (static_run) {
      line("Potential     ", sys.e_pot);
      return;
    }
    line("Potential     ", sys.e_pot);
    write_free(unit, " Atomic        Energy = ", sys.e_ref, " eV");
  }

  void print_ene() const {
    if (md()) {
      write_free(unit, " Temperature          = ", sys.ion_temperature, " K");
      write_free(unit, " Ionic Kinetic Energy = ", sys.e_kin, " eV");
    }
    print_energies(false);
    if (!md()) return;
    write_free(unit, " Total         Energy = ", sys.e_total, " eV");
    if (i_algo.hyper_md) {
      write_free(unit, " Boost Pot     Energy = ", sys.e_boost_pot, " eV");
      write_free(unit, " Boost factor         = ", sys.time_boost);
    }
  }

  // The configuration file of the call, written in full under a temporary
  // name and checked; then, in a run with steps, the numbered copies move
  // one place on and the new file takes the name. Every file is complete at
  // every moment, so that a run stopped anywhere (a full disk, a kill, a
  // fatal error) leaves its last complete configuration in "POSCONT" or
  // "POSCONT.001". With self-consistent charges the configuration carries
  // them, so that a run continued from it starts its charge loop from the
  // converged charges.
  void save_poscont(bool with_copies) const {
    // A write that fails ends the run; the incomplete temporary goes with it.
    struct TempRemover {
      const int exceptions = std::uncaught_exceptions();
      ~TempRemover() {
        std::error_code ec;
        if (std::uncaught_exceptions() > exceptions) std::filesystem::remove(poscont_temp, ec);
      }
    } remover;
    ions_save_state(sys, i_algo, poscont_unit, poscont_temp, electronic() && elec_algo.scc_used);
    if (with_copies) {
      archive_file(poscont_name, n_poscont_copies, poscont_temp);
      return;
    }
    std::error_code ec;
    rename_file(poscont_temp, poscont_name, ec);
    if (ec)
      fatal_error(std::string("could not rename the file ") + poscont_temp + " to " + poscont_name + ": " +
                      ec.message(),
                  ec.value(), "print_system_status", module_name);
  }

  // A single static calculation.
  void static_report() const {
    if (is_root) {
      ions_print(box.cell, ions, unit, i_algo.calc_forces, true, i_algo.calc_stress, i_algo.calc_elocal);
      write_free(unit);
      print_energies(true);
      if (electronic()) {
        rule(unit, '-', 60);
        if (eig_current()) {
          eig_print_eigen_energies(*elec.eig_state, box.cell.a, unit);
          if (selected(status_eig_bit))
            eig_print_eigen_energies(*elec.eig_state, box.cell.a, eig_unit, name(eig_index));
          rule(unit, '-', 60);
        }
      }
      save_poscont(false);
    }
    if (electronic() && elec_algo.save_wfs > 0) save_wave_functions();
  }

  // The closing call's block on the main output; its configuration file has
  // been written with the copies of the call.
  void final_block() const {
    if (is_root) {
      reopen_units();
      rule(unit, '-', 60);
      write_fmt(unit, "(a)", "FINAL CONFIGURATION");
      rule(unit, '-', 60);
      ions_print(box.cell, ions, unit, true, true, i_algo.calc_stress, i_algo.calc_elocal);
      write_free(unit);
      print_ene();
      rule(unit, '-', 60);
      if (electronic() && eig_current()) {
        eig_print_eigen_energies(*elec.eig_state, box.cell.a, unit);
        rule(unit, '-', 60);
      }
    }
    if (electronic() && elec_algo.save_wfs > 0) save_wave_functions();
  }

  void dynamics_report() {
    // Step 0 of a fresh run: new status files and the reference energies. A
    // later call at step 0 of the same run (a closing call, or an algorithm
    // that does not advance the step) keeps what has been written.
    if (sys.step == 0 && sys.first_status) {
      if (is_root) create_status_files();
      sys.e_kin_0 = sys.e_kin;
      sys.e_pot_0 = sys.e_pot;
      sys.e_total_0 = sys.e_total;
      sys.first_status = false;
    }

    if (is_root) energy_summary();

    // A frequency below 1 is refused when the keyword file is read; here it
    // counts as its absolute value, and 0 as 1.
    const int freq = std::max(1, std::abs(i_algo.status_output_freq));
    if (!sys.final_call && sys.step % freq == 0) {
      if (!sys.first_status) save_to_file();
      if (is_root) {
        reopen_units();
        write_free(unit, "------------------------------|", sys.step, "|------------------------------");
        ions_print(box.cell, ions, unit, true, false, i_algo.calc_stress, i_algo.calc_elocal);
        write_free(unit);
        print_ene();
      }
    }

    // The configuration comes after the step's records: a run continued from
    // it never misses a record, since its first step writes none.
    if (is_root) save_poscont(true);

    if (sys.final_call) final_block();
    sys.first_status = false;
  }
};

}  // namespace

void print_system_def(const box_type& box, const tb_model_type& model, const elec_type& elec,
                      const kpt_type& kpt, const elec_algo_type& elec_algo, const ions_algo_type& i_algo,
                      std::string_view system_name, int n_h_dup, int unit) {
  const ions_type& ions = box.ions;
  if (debug > 0) write_free(stdout_unit, my_proc, unit, "print_system_def");

  std::string name(system_name.substr(0, std::min<std::size_t>(system_name.size(), 80)));
  name.resize(80, ' ');
  write_fmt(unit, "(A)", "System :" + name);
  write_fmt(unit, "(A,I4,A)", "Running on ", n_proc, " processors");
  rule(unit, '=', 80);
  write_fmt(unit, "(A,I4)", "Number of species = ", ions.n_species);
  for (int s = 1; s <= ions.n_species; ++s) atomic_type_print(ions.species(s), unit);
  rule(unit, '=', 80);

  if (model.classical_only) write_free(unit, "This is a classical potential");
  tb_model_print_param(model, unit);
  write_fmt(unit, "(A,I4)", "Total number of ions    = ", ions.total_n_ions);
  write_species_counts(ions, unit);

  if (!model.classical_only) {
    std::string orbitals = "Number of orbitals/ion  = ";
    for (int s = 1; s <= ions.n_species; ++s) orbitals += fmt("(I4)", ao_get_no_type(model.param(s).ao_i));
    write_line(unit, orbitals);
    write_fmt(unit, "(A,I4)", "Number of states        = ", elec.n_states);
    write_fmt(unit, "(A,F10.4)", "Number of electrons     = ", elec.n_electrons);
    write_fmt(unit, "(A,I6)", "Number of basis fcts    = ", elec.n_dim);
    write_fmt(unit, "(A,I4)", "Number of k-points      = ", kpt.n);
    // The set-up keeps n_h_dup at 1 or more; a record that has not been set
    // up yet counts as one group.
    write_fmt(unit, "(A,I4)", "Hamiltonian duplication = ", n_proc / std::max(1, n_h_dup));
  }

  write_fmt(unit, "(A)", "Lattice vectors :");
  cell_print(box.cell, unit);
  write_free(unit);
  write_fmt(unit, "(A,F15.5)", "Volume of supercell : ", cell_calc_volume(box.cell));
  write_free(unit);
  write_fmt(unit, "(A,F10.4)", "NN cut-off radius : ", box.r_cut);
  write_fmt(unit, "(A,3I4)", "Image cell grid : ", box.ic_grid.n[0], box.ic_grid.n[1], box.ic_grid.n[2]);
  ions_print(box.cell, ions, unit, false, true);

  rule(unit, '=', 80);
  kpt_print(kpt, box.cell.a, unit);
  rule(unit, '=', 80);
  write_fmt(unit, "(15(\"=\"),A,15(\"=\"))", "PARAMETERS OF THE CALCULATION");
  write_free(unit);

  if (!model.classical_only) print_electronic_settings(elec_algo, i_algo, unit);
  print_ionic_settings(i_algo, unit);
  write_free(unit, "Level of output = ", elec_algo.output_level);
}

void print_system_status(box_type& box, ions_type& ions, system_state_type& sys, const ions_algo_type& i_algo,
                         elec_type& elec, const elec_algo_type& elec_algo, const tb_model_type& model,
                         int unit) {
  TraceScope trace("print_system_status", module_name);
  // A step whose numbers are not finite is refused before anything of it is
  // written: the files keep the last finite step.
  ions_check_finite(sys);
  StatusOutput out{box, ions, sys, i_algo, elec, elec_algo, model, unit};
  if (i_algo.n_steps < 1)
    out.static_report();
  else
    out.dynamics_report();
}

void archive_file(std::string_view name, int n, const std::filesystem::path& new_file) {
  constexpr std::string_view proc = "archive_file";
  const std::string base = trimmed(name);
  auto numbered = [&](int i) { return std::filesystem::path(base + "." + fmt("(I3.3)", i)); };
  auto present = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
  };
  // Only renames, each to a name that is free: no file is ever written here,
  // so none can be left incomplete, and no rename replaces a file (on some
  // file systems, ext4 among them, a rename over a file starts writing the
  // moved file's data out at once, which takes a good part of a millisecond
  // for a configuration of a few hundred ions). A rename that fails leaves
  // the copy where it was.
  std::error_code ec;
  for (int i = std::max(n, 1); i >= 2; --i) {
    if (!present(numbered(i - 1))) continue;
    remove_file(numbered(i), ec);
    rename_file(numbered(i - 1), numbered(i), ec);
  }
  if (present(base)) {
    remove_file(numbered(1), ec);
    rename_file(base, numbered(1), ec);
  }
  // The new file takes the name; where the old one could not be moved away,
  // it is replaced.
  rename_file(new_file, base, ec);
  if (ec)
    fatal_error("could not rename the file " + new_file.string() + " to " + base + ": " + ec.message(),
                ec.value(), proc, module_name);
}

}  // namespace korv
