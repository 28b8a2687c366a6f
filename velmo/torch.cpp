// The front module of the backend package: the installed distribution's version.
#include <pybind11/pybind11.h>

#include "py/pyclass.h"
#include "py/pymodule.h"

namespace py = pybind11;

PYMODULE(torch, m) {
  m.doc() = "\nConvenience module to access __version__\n";
  pyclass::Module mod(m);
  mod.import_from("velmo.core.tools", {"get_package_version"});
  // The host's text, unparsed; read once, when the module first loads.
  mod.set("__version__", mod["get_package_version"]("velmo-torch"));
}
