// The command's file selection below one directory (tarvex.selection walks
// with it):
//
//   select_tree(root, prefix, ignore_files, includes, excludes,
//               use_ignore_files, text_extensions, text_names)
//       -> (files: list[bytes], deep_files: list[tuple[bytes, bytes]],
//           skipped: dict[str, int])
//
// root: the directory (bytes); prefix: root relative to the repository root
// with a trailing slash (b"" at the root or outside a repository);
// ignore_files: (base, text) pairs of the ignore files that apply from above
// root, lowest precedence first; includes, excludes: globs (bytes, gitignore
// syntax) matched against paths relative to root; text_extensions,
// text_names: the default set of text files, in lower case. deep_files are
// (directory, name) pairs for files whose path is too long for the system.
// The walk runs with the interpreter lock released.
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/convert.hpp"
#include "lib/errors.hpp"
#include "lib/native.hpp"
#include "lib/released_lock.hpp"
#include "scanner/file_selection.hpp"

namespace tarvex::py::native {

namespace {

// Each item of a sequence of bytes, handed to `take`; false with the error set.
template <typename Take>
bool each_bytes(PyObject* sequence, const char* name, Take&& take) {
  PyRef items(PySequence_Fast(sequence, name));
  if (!items) return false;
  const Py_ssize_t count = PySequence_Size(items.get());
  if (count < 0) return false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyRef item(PySequence_GetItem(items.get(), i));
    if (!item) return false;
    std::optional<std::string_view> value = arg_bytes(item.get(), name);
    if (!value) return false;
    take(*value);
  }
  return true;
}

bool read_globs(PyObject* sequence, const char* name, std::vector<scanner::IgnoreRule>& out) {
  return each_bytes(sequence, name, [&](std::string_view glob) {
    if (std::optional<scanner::IgnoreRule> rule = scanner::parse_ignore_line(glob, "")) {
      out.push_back(std::move(*rule));
    }
  });
}

PyRef new_bytes(std::string_view data) {
  return PyRef(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

PyObject* select_tree(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* root_arg = nullptr;
    PyObject* prefix_arg = nullptr;
    PyObject* ignore_files = nullptr;
    PyObject* includes = nullptr;
    PyObject* excludes = nullptr;
    int use_ignore_files = 1;
    PyObject* extensions = nullptr;
    PyObject* names = nullptr;
    if (!PyArg_ParseTuple(args, "OOOOOpOO:select_tree", &root_arg, &prefix_arg, &ignore_files,
                          &includes, &excludes, &use_ignore_files, &extensions, &names)) {
      return nullptr;
    }
    std::optional<std::string_view> root = arg_bytes(root_arg, "root");
    if (!root) return nullptr;
    std::optional<std::string_view> prefix = arg_bytes(prefix_arg, "prefix");
    if (!prefix) return nullptr;
    scanner::SelectOptions options;
    options.prefix = std::string(*prefix);
    options.use_ignore_files = use_ignore_files != 0;
    {
      PyRef pairs(PySequence_Fast(ignore_files, "ignore_files must be a list of (base, text)"));
      if (!pairs) return nullptr;
      const Py_ssize_t count = PySequence_Size(pairs.get());
      if (count < 0) return nullptr;
      for (Py_ssize_t i = 0; i < count; ++i) {
        PyRef pair(PySequence_GetItem(pairs.get(), i));
        if (!pair) return nullptr;
        if (!PyTuple_Check(pair.get()) || PyTuple_Size(pair.get()) != 2) {
          PyErr_SetString(PyExc_TypeError, "ignore_files must be a list of (base, text)");
          return nullptr;
        }
        std::optional<std::string_view> base = arg_bytes(PyTuple_GetItem(pair.get(), 0), "base");
        if (!base) return nullptr;
        std::optional<std::string_view> text = arg_bytes(PyTuple_GetItem(pair.get(), 1), "text");
        if (!text) return nullptr;
        std::vector<scanner::IgnoreRule> rules = scanner::parse_ignore_text(*text, *base);
        std::move(rules.begin(), rules.end(), std::back_inserter(options.inherited));
      }
    }
    if (!read_globs(includes, "includes", options.includes) ||
        !read_globs(excludes, "excludes", options.excludes)) {
      return nullptr;
    }
    if (!each_bytes(extensions, "text_extensions",
                    [&](std::string_view e) { options.text_extensions.emplace(e); }) ||
        !each_bytes(names, "text_names",
                    [&](std::string_view n) { options.text_names.emplace(n); })) {
      return nullptr;
    }
    const std::string start(*root);
    const scanner::TreeSelection chosen = [&] {
      ReleasedLock unlocked;
      return scanner::select_tree(start, options);
    }();

    PyRef files(PyList_New(static_cast<Py_ssize_t>(chosen.files.size())));
    if (!files) return nullptr;
    for (std::size_t i = 0; i < chosen.files.size(); ++i) {
      PyRef path = new_bytes(chosen.files[i]);
      if (!path) return nullptr;
      PyList_SetItem(files.get(), static_cast<Py_ssize_t>(i), path.release());
    }
    PyRef deep(PyList_New(static_cast<Py_ssize_t>(chosen.deep_files.size())));
    if (!deep) return nullptr;
    for (std::size_t i = 0; i < chosen.deep_files.size(); ++i) {
      PyRef directory = new_bytes(chosen.deep_files[i].first);
      PyRef name = new_bytes(chosen.deep_files[i].second);
      if (!directory || !name) return nullptr;
      PyRef pair(PyTuple_Pack(2, directory.get(), name.get()));
      if (!pair) return nullptr;
      PyList_SetItem(deep.get(), static_cast<Py_ssize_t>(i), pair.release());
    }
    PyRef skipped(PyDict_New());
    if (!skipped) return nullptr;
    for (std::size_t i = 0; i < std::size(scanner::kSkipReasons); ++i) {
      if (chosen.skipped[i] == 0) continue;
      PyRef count = new_uint(chosen.skipped[i]);
      if (!count || PyDict_SetItemString(skipped.get(), scanner::kSkipReasons[i], count.get()) != 0) {
        return nullptr;
      }
    }
    return PyTuple_Pack(3, files.get(), deep.get(), skipped.get());
  });
}

PyMethodDef kMethods[] = {
    {"select_tree", select_tree, METH_VARARGS,
     "select_tree(root, prefix, ignore_files, includes, excludes, use_ignore_files, "
     "text_extensions, text_names, /)\n--\n\nThe files below directory root that a scan reads "
     "(paths as bytes), the files too deep for the system as (directory, name), and counts of "
     "the entries left out by reason."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_select(PyObject* module) { return PyModule_AddFunctions(module, kMethods) == 0; }

}  // namespace tarvex::py::native
