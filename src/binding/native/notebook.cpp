// tarvex._native.notebook_code: a notebook's code cells for the scan.
//
//   notebook_code(data: bytes) -> tuple[str, list[int]] | None
//
// The code lines joined by "\n" and the file line of each (see
// scanner/notebook.hpp); None when the core does not read `data` as a
// notebook (then the caller looks for itself). The interpreter lock is
// released while the notebook is read.
#include <optional>

#include "binding/native/native.hpp"
#include "binding/shared/convert.hpp"
#include "binding/shared/errors.hpp"
#include "binding/shared/pyref.hpp"
#include "binding/shared/released_lock.hpp"
#include "scanner/notebook.hpp"

namespace tarvex::py::native {

namespace {

PyObject* notebook_code(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(arg, &bytes, &size) != 0) return nullptr;
    PyRef keep = PyRef::borrow(arg);  // the bytes stay while the lock is released
    std::optional<scanner::NotebookCode> code;
    {
      ReleasedLock unlocked;
      code = scanner::read_notebook(std::string_view(bytes, static_cast<std::size_t>(size)));
    }
    if (!code) return PyRef::borrow(Py_None).release();
    PyRef text = new_str(code->text);
    if (!text) return nullptr;
    PyRef lines(PyList_New(static_cast<Py_ssize_t>(code->lines.size())));
    if (!lines) return nullptr;
    for (std::size_t i = 0; i < code->lines.size(); ++i) {
      PyRef line = new_uint(code->lines[i]);
      if (!line) return nullptr;
      PyList_SetItem(lines.get(), static_cast<Py_ssize_t>(i), line.release());
    }
    return PyTuple_Pack(2, text.get(), lines.get());
  });
}

PyMethodDef kNotebookMethods[] = {
    {"notebook_code", notebook_code, METH_O,
     "notebook_code(data, /)\n--\n\n"
     "The code lines of a notebook joined by newlines, and the file line of each; None when "
     "the data is not read as a notebook."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_notebook(PyObject* module) { return PyModule_AddFunctions(module, kNotebookMethods) == 0; }

}  // namespace tarvex::py::native
