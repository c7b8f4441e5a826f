// publish_directory_noreplace: a Python caller's own staged directory, exposed under its
// final name without replacing anything. The whole call is a few metadata lookups and one
// rename, so it keeps the interpreter lock throughout.
#include <string>

#include "publish/bundle_publication/directory_publication.hpp"
#include "py/boundary.hpp"
#include "py/convert.hpp"
#include "py/registry.hpp"

namespace quarvel::py {
namespace {

PyObject* publish_directory_noreplace(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"source", "target", nullptr};
    Arguments a(kNames);
    std::string source, target;
    if (!a.parse(args, kwargs, "OO:publish_directory_noreplace") || !a.get(0, source, extract_str) ||
        !a.get(1, target, extract_str)) {
      return nullptr;
    }
    if (auto published = publish_staged_directory(source, target); !published) return raise_error(published.error());
    Py_RETURN_NONE;
  });
}

}  // namespace

PyMethodDef kPublishDirectoryNoreplaceDef = {
    "publish_directory_noreplace",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(publish_directory_noreplace)),
    METH_VARARGS | METH_KEYWORDS,
    "publish_directory_noreplace(source, target)\n--\n\n"
    "Atomically expose one staged directory without replacing an existing path."};

}  // namespace quarvel::py
