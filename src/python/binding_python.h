// The CPython and NumPy headers, configured once for every binding file:
// only the module's entry point (VELMOR_NUMPY_IMPORT_UNIT) owns the NumPy API table.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef VELMOR_NUMPY_IMPORT_UNIT
#define NO_IMPORT_ARRAY
#endif
#define PY_ARRAY_UNIQUE_SYMBOL velmor_ARRAY_API
#include <numpy/arrayobject.h>
