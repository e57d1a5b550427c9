// Building Python values from engine data for the host module's accessors: dictionaries, tuples and
// lists filled item by item, where any failed step leaves the Python error pending and returns empty.
// With the GIL held.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "host/oruCore/py_ref.h"

namespace py_values {

// Stores value (empty after a failed call) under key; false with the Python error pending on failure.
inline bool setItem(PyObject* dict, const char* key, const PyRef& value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// A tuple of n items, item i made by make(i) (empty on failure); empty with the error pending if one fails.
template <typename Make>
PyRef tupleOf(int n, Make make) {
  PyRef tuple(PyTuple_New(n));
  if (!tuple) return tuple;
  for (int i = 0; i < n; ++i) {
    PyRef item = make(i);
    if (!item) return PyRef();
    PyTuple_SET_ITEM(tuple.get(), i, item.release());
  }
  return tuple;
}

inline PyRef floatTuple(const float* values, int n) {
  return tupleOf(n, [&](int i) { return PyRef(PyFloat_FromDouble(static_cast<double>(values[i]))); });
}

inline PyRef wordTuple(const uint32_t* values, int n) {
  return tupleOf(n, [&](int i) { return PyRef(PyLong_FromUnsignedLong(values[i])); });
}

// A name as a str: its bytes decoded as UTF-8 with surrogate escapes, so that any bytes (Latin-1, Shift-JIS,
// stray continuation bytes) give a str, and name.encode("utf-8", "surrogateescape") gives them back.
inline PyRef nameOf(const char* data, std::size_t size) {
  return PyRef(PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "surrogateescape"));
}
inline PyRef nameOf(const std::string& name) {
  return nameOf(name.data(), name.size());
}

inline PyRef bytesOf(const void* data, std::size_t size) {
  return PyRef(PyBytes_FromStringAndSize(static_cast<const char*>(data),
                                         static_cast<Py_ssize_t>(data != nullptr ? size : 0)));
}

// Builds one element per index through make (empty on failure) into a new list.
template <typename Make>
PyRef listOf(std::size_t count, Make make) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return list;
  for (std::size_t i = 0; i < count; ++i) {
    PyRef item = make(i);
    if (!item) return PyRef();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// Runs body (which gives a PyRef) and hands its reference to the caller, turning a C++ exception into a
// Python MemoryError or RuntimeError.
template <typename Body>
PyObject* guarded(Body body) noexcept {
  try {
    return body().release();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal error");
    return nullptr;
  }
}

}  // namespace py_values
