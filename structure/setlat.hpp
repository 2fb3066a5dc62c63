// The lattice generator: a lattice number, lattice parameters and an elastic strain turned into a cell.
#pragma once

#include "core/format_module.hpp"
#include "structure/cell_module.hpp"

namespace korv {

/// Reads a lattice block (lattice number, parameters, strain) from unit_in,
/// positioned after the keyword line, and sets a (vectors as columns,
/// Angstrom) and vol = |det a|. Echoes the lattice and strain on unit_out.
/// ierr is 0 on return; a bad lattice number, bad or unreadable parameters, a
/// non-finite or zero-volume cell and a bad strain are fatal errors (their
/// number is the error code 1 to 4 of the block).
void setlat(Mat3View a, double& vol, int unit_in, int unit_out, int& ierr);

/// The same, reading the block from a free-form reader.
void setlat(Mat3View a, double& vol, FreeReader& in, int unit_out, int& ierr);

}  // namespace korv
