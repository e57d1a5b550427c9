// PyRef: owns one strong Python reference and drops it when it goes, so error paths cannot leak.
// Null-safe (an empty holder, as a failed C API call gives, owns nothing) and move-only. release() hands
// the reference over: to the caller as a function's new reference, or to a C API call that steals it
// (PyList_SET_ITEM, PyTuple_SET_ITEM, Py_BuildValue's "N", PyModule_AddObject once it succeeded).
// Holders are used only with the GIL held.
#pragma once

#include <Python.h>

#include <utility>

class PyRef {
 public:
  PyRef() = default;
  // Takes over object, a new reference or null (the result of a call that returns one).
  explicit PyRef(PyObject* object) : object_(object) {}
  // Takes a new reference to object, which the caller only borrows; null stays null.
  static PyRef fromBorrowed(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  ~PyRef() { Py_XDECREF(object_); }
  PyRef(PyRef&& other) noexcept : object_(other.release()) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyRef(std::move(other)).swap(*this);
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives up ownership: the holder is empty afterwards and the returned reference is the receiver's.
  [[nodiscard]] PyObject* release() { return std::exchange(object_, nullptr); }

  void swap(PyRef& other) noexcept { std::swap(object_, other.object_); }

 private:
  PyObject* object_ = nullptr;
};
